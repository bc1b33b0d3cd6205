/*
 * Runs inference tasks on one RKNN device. forwardAsync finds or creates the task's model,
 * prepares it on the calling thread and submits the run to a thread pool. A mutex-guarded
 * in-flight count goes up before each submit and down when the run ends or the submit fails;
 * inferenceLoopCleanup waits for it to reach 0.
 */
#include "runtime_plugins/rknn/rknn_device_handler.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime_plugins/rknn/rknn_model.h"
#include "runtime_plugins/rknn/rknn_trace.h"
#include "Utilities/kz_model_parameters.h"

// Members initialise in declaration order, so m_core_count must be declared before m_pool, which
// is sized from it.
RKNN_DeviceHandler::RKNN_DeviceHandler(const std::string& device_name, int32_t device_index)
    : KZ::DeviceHandlerBase(device_name, device_index),
      m_core_count(coreCountOf(device_name)),
      m_pool(static_cast<size_t>(m_core_count))
{
}

RKNN_DeviceHandler::~RKNN_DeviceHandler() = default;

uint64_t RKNN_DeviceHandler::coreCountOf(const std::string& device_name)
{
    if (device_name.find("RK3588") != std::string::npos) {
        return 3;
    }
    if (device_name.find("RK3576") != std::string::npos) {
        return 2;
    }
    // Any other name counts as one core, so the pool size is never 0.
    return 1;
}

std::string RKNN_DeviceHandler::cacheKey(const KZ::AsyncTask& task)
{
    std::string checksum;
    if (task.params_json) {
        const KZ::ModelParamsReadAccess params(*task.params_json);
        if (params.Checksum_exist(0)) {
            checksum = params.Checksum_get(0);
        }
    }
    // The length prefix keeps path and checksum apart: "ab" with "c" gives "2:abc", "a" with "bc"
    // gives "1:abc".
    return std::to_string(task.model_path.size()) + ":" + task.model_path + checksum;
}

std::shared_ptr<RKNN_Model> RKNN_DeviceHandler::modelFor(const KZ::AsyncTaskPtr& task, const std::string& key)
{
    if (auto cached = m_models.lookup(key)) {
        return *cached;
    }
    auto model = std::make_shared<RKNN_Model>(task, static_cast<size_t>(m_core_count));
    // Reached only if construction did not throw, so a failed model is never cached.
    m_models.insert(key, model);
    return model;
}

void RKNN_DeviceHandler::inFlightChange(int32_t delta)
{
    {
        const std::lock_guard<std::mutex> guard(m_in_flight_mutex);
        m_in_flight += delta;
    }
    m_in_flight_changed.notify_all();
}

void RKNN_DeviceHandler::poolRun(KZ::AsyncTaskPtr task, std::shared_ptr<RKNN_Model> model)
{
    // The completion may drop the last reference to the runtime: the task and
    // the model go before the scope ends.
    const KZ::PluginThreadScope own_thread;
    model->run(task);
    task.reset();
    model.reset();
    // Lowered last: at 0 inferenceLoopCleanup may return, and by then this run holds neither task
    // nor model.
    inFlightChange(-1);
}

void RKNN_DeviceHandler::forwardAsync(KZ::AsyncTaskPtr task)
{
    KZ_TRACE_SCOPE_PRINTF(RKNN_Runtime, KZTrace::lvlDetailed, "RKNN_Runtime::RKNN_Runtime::forwardAsync",
                          "job=%d, frame=%d, task_id=%llu ", static_cast<int>(task->task_info.m_job),
                          static_cast<int>(task->task_info.m_frame), static_cast<unsigned long long>(task->task_id));
    std::string key;
    bool counted = false;
    try {
        key = cacheKey(*task);
        std::shared_ptr<RKNN_Model> model = modelFor(task, key);
        model->prepare(task);
        // Counted before the submit, because the pooled run may finish before taskSubmit returns
        // and would take the count to -1.
        inFlightChange(+1);
        counted = true;
        m_pool.taskSubmit([this](KZ::AsyncTaskPtr pooled, std::shared_ptr<RKNN_Model> used) {
            poolRun(std::move(pooled), std::move(used));
        }, task, std::move(model));
        return;
    } catch (const std::exception& error) {
        // Dropped from the cache so the next task with this key builds a new model; runs still
        // using the old one keep it alive through their shared_ptr.
        m_models.erase(key);
        task->fail(error.what());
    } catch (...) {
        m_models.erase(key);
        task->fail("RKNN runtime error: non-standard exception while preparing the inference");
    }
    // True only when the submit itself threw, so no poolRun will lower the count.
    if (counted) {
        inFlightChange(-1);
    }
}

void RKNN_DeviceHandler::inferenceLoopCleanup()
{
    KZ_TRACE_SCOPE(RKNN_Runtime, KZTrace::lvlDetailed, "RKNN_Runtime::RKNN_Runtime::inferenceLoopCleanup");
    std::unique_lock<std::mutex> lock(m_in_flight_mutex);
    m_in_flight_changed.wait(lock, [this] { return m_in_flight == 0; });
}
