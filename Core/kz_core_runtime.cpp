#include "Core/kz_core_runtime.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "Core/kz_core_system.h"
#include "Core/kz_data_stream_memory.h"
#include "Core/kz_module_registrations.h"
#include "Core/kz_pipeline_processor_base.h"
#include "Core/kz_server_zoo.h"
#include "Core/kz_server_zoo_cloud.h"
#include "Core/kz_task_runner.h"
#include "Core/kz_trace_manage.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

using Clock = std::chrono::steady_clock;
// The submission lock's deadline is taken on the wall clock, like the frame
// queue's own waits: a timed lock against the monotonic clock goes through
// pthread_mutex_clocklock, which the thread sanitizer does not follow.
using LockClock = std::chrono::system_clock;

std::chrono::nanoseconds millisecondsToDuration(double ms)
{
    constexpr double max_ms = 1e12;  // about 30 years; keeps the arithmetic in range
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(ms < max_ms ? ms : max_ms));
}

}  // namespace

CoreRuntimeAsync::CoreRuntimeAsync(const std::string& model_params_json, callback_t callback,
                                   size_t frame_queue_depth, double inference_timeout_ms, bool update_if_newer)
    : m_timeout_ms(inference_timeout_ms),
      m_callback(callback),
      m_sink(std::make_shared<ResultSink>()),
      m_frame_info(frame_queue_depth, false),
      m_core(CoreSystem::instance())
{
    KZ_TRACE_SCOPE(CoreRuntime, KZTrace::lvlBasic, "CoreRuntime::constructor");

    m_sink->runtime = this;
    m_stream = std::make_shared<CoreDataStreamMemory>([sink = m_sink](json&& result, int frame) {
        const std::lock_guard<std::mutex> guard(sink->mutex);
        if (sink->runtime != nullptr) {
            sink->runtime->result_callback(std::move(result), frame);
        }
    });

    m_params = std::make_shared<ModelParams<ModelParamsWriteAccess>>(
        JsonHelper::parse(model_params_json, __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__));

    if (m_params->CloudModelName_exist(0)) {
        const std::string cloud_name = m_params->CloudModelName_get(0);
        if (ModelZooBase::modelTypeDeduce(cloud_name) == 1) {
            // The fetched document points into the cached copy, which stays
            // locked for as long as the runtime keeps the document.
            m_params = m_core->zooKeeper()->cloudZooGet()->modelInfoGet(cloud_name, *m_params, true, update_if_newer);
        }
    }

    m_params->paramSet("DEVICE", "DeviceTimeout_ms", m_timeout_ms, 0);
    setCallback(std::move(callback));

    m_processor = m_core->taskRunner()->processorCreate(m_stream, *m_params);
    m_processor->start();
}

CoreRuntimeAsync::~CoreRuntimeAsync()
{
    {
        KZ_TRACE_SCOPE_PRINTF(CoreRuntime, KZTrace::lvlBasic, "CoreRuntime::destructor", "outstanding=%d",
                              outstandingCount());
        m_stop = true;
        try {
            m_processor->finish();
        } catch (...) {
            // A destructor cannot report it; the results that did arrive were delivered.
        }
        // A late result must not wait for frame information that will never come.
        m_frame_info.close();
        {
            const std::lock_guard<std::mutex> guard(m_sink->mutex);
            m_sink->runtime = nullptr;
        }
        m_params.reset();
    }
}

bool CoreRuntimeAsync::predict(BasicTensorVector& data, const std::string& frame_info)
{
    KZ_TRACE_SCOPE(CoreRuntime, KZTrace::lvlDetailed, "CoreRuntime::predict");
    if (!m_callback) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, "Cannot do asynchronous inference: result callback is not set");
    }
    if (m_stop) {
        return false;
    }

    // The frame information is queued and the frame numbered in one critical
    // section: results come back in frame-number order and take the queued
    // texts in queue order, so both orders must be the same even when several
    // threads submit at once.
    const bool unlimited = m_timeout_ms < 0;
    const LockClock::time_point deadline =
        unlimited ? LockClock::time_point::max() : LockClock::now() + millisecondsToDuration(m_timeout_ms);
    std::unique_lock<std::timed_mutex> lock(m_mutex, std::defer_lock);
    if (unlimited) {
        lock.lock();
    } else if (!lock.try_lock_until(deadline)) {
        if (m_stop) {
            return false;
        }
        queueTimeoutRaise();
    }
    if (m_stop) {
        return false;
    }

    double remaining_ms = -1;
    if (!unlimited) {
        remaining_ms = std::max(0.0, std::chrono::duration<double, std::milli>(deadline - LockClock::now()).count());
    }
    if (!m_frame_info.emplace_back(remaining_ms, nullptr, frame_info)) {
        if (m_stop) {
            return false;  // the queue was closed by an error result
        }
        queueTimeoutRaise();
    }

    outstandingChange(+1);
    const int32_t frame = m_frame_counter.fetch_add(1);
    m_processor->forward(std::move(data), frame);
    return true;
}

void CoreRuntimeAsync::result_callback(json&& result, int frame)
{
    KZ_TRACE_SCOPE_PRINTF(CoreRuntime, KZTrace::lvlDetailed, "CoreRuntime::result_callback", "frame = %d", frame);

    std::string frame_info;
    // Nothing is taken once the queue is closed and empty (the runtime stopped).
    m_frame_info.pop_front(frame_info, -1);

    if (m_callback) {
        try {
            m_callback(std::move(result), frame_info);
        } catch (...) {
            // The user's callback errors are not the runtime's to report.
        }
    }

    std::string error;
    try {
        error = JsonHelper::errorCheck(result, "", false);
    } catch (const std::exception&) {
        // A "success" or "msg" of the wrong kind is no error result; what
        // matters here is that the frame is counted down whatever it holds.
    }
    if (!error.empty()) {
        // Stop and close before taking the submission lock: a submitter may
        // hold it while it waits for queue space, which only later results
        // would free, and they queue up behind this one. Closing wakes it (its
        // push fails), and no frame can be queued, hence forwarded, any more;
        // taking the lock then waits for a forward already under way.
        m_stop = true;
        m_frame_info.close();
        const std::lock_guard<std::timed_mutex> guard(m_mutex);
        outstandingChange(-1);
        KZ_TRACE_POINT(CoreRuntime, KZTrace::lvlDetailed, "CoreRuntime::result_callback::error");
    } else {
        outstandingChange(-1);
    }
}

void CoreRuntimeAsync::wait()
{
    KZ_TRACE_SCOPE(CoreRuntime, KZTrace::lvlDetailed, "CoreRuntime::wait");
    std::unique_lock<std::mutex> lock(m_outstanding_mutex);
    const double limit_ms = 2.0 * m_outstanding * m_timeout_ms;
    const auto done = [this] { return m_outstanding == 0; };
    if (limit_ms < 0) {
        m_outstanding_cv.wait(lock, done);
    } else if (limit_ms > 0) {
        m_outstanding_cv.wait_until(lock, Clock::now() + millisecondsToDuration(limit_ms), done);
    }
    if (m_outstanding != 0) {
        lock.unlock();
        KZ_ERROR_ADD(ERROR, ERR_TIMEOUT, "Timeout waiting for inference completion");
    }
}

void CoreRuntimeAsync::setCallback(callback_t callback)
{
    m_callback = std::move(callback);
}

int32_t CoreRuntimeAsync::outstandingCount() const
{
    const std::lock_guard<std::mutex> guard(m_outstanding_mutex);
    return m_outstanding;
}

json CoreRuntimeAsync::traceManage(const json& request)
{
    return traceManageRequest(request);
}

void CoreRuntimeAsync::outstandingChange(int32_t delta)
{
    {
        const std::lock_guard<std::mutex> guard(m_outstanding_mutex);
        m_outstanding += delta;
    }
    m_outstanding_cv.notify_all();
}

void CoreRuntimeAsync::queueTimeoutRaise()
{
    KZ_ERROR_ADD(ERROR, ERR_TIMEOUT, "Timeout waiting for space in inference queue");
}

}  // namespace KZ
