/*
 * Runs one device's loop: take the best-scoring task from the shared queue, start it, then update
 * the batch state. taskScore reads that state to favour the model used last, and batchBookkeeping
 * writes it after each task. A task that cannot start is failed and the loop goes on.
 */
#include "runtime_plugins/include/kz_device_handler_base.h"

#include <chrono>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime_plugins/include/kz_plugin_threads.h"
#include "runtime_plugins/include/kz_vendor_library_use.h"
#include "Utilities/kz_thread_name.h"

namespace KZ {

DeviceHandlerBase::DeviceHandlerBase(std::string device_name, int32_t device_index)
    : m_device_name(std::move(device_name)), m_device_index(device_index), m_device_bit(bitOfIndex(device_index))
{
}

// Index 3 gives 0x8, 64 shares the bit of 0, and -1 gives the highest bit.
uint64_t DeviceHandlerBase::bitOfIndex(int32_t device_index)
{
    // Unsigned remainder: a negative index still maps to one of the 64 bits.
    return uint64_t{1} << (static_cast<uint32_t>(device_index) % 64u);
}

// Returns 0 for a task this device may not run, 1 for an acceptable one and best_score + 1 for one
// preferred over the current best.
int DeviceHandlerBase::taskScore(const AsyncTaskPtr& candidate, const AsyncTaskPtr& best, int best_score)
{
    if (candidate->device_type != m_device_name || (candidate->device_mask & m_device_bit) == 0) {
        return 0;
    }
    // Must precede the comparisons below, which read best.
    if (best_score == 0) {
        return 1;
    }
    // Keeps frames of one job and model in order: frame 4 outranks a best of frame 7.
    if (candidate->model_path == best->model_path && candidate->task_info.m_frame < best->task_info.m_frame &&
        candidate->task_info.m_job == best->task_info.m_job) {
        return best_score + 1;
    }
    // With a limit of 3, the preference holds at counts 0 and 1 and stops at 2, giving three tasks
    // in a row; a limit of 1 gives no preference.
    if (candidate->model_path == m_last_model_path && best->model_path != candidate->model_path &&
        m_batch_count + 1 < m_batch_limit) {
        return best_score + 1;
    }
    return 1;
}

void DeviceHandlerBase::inferenceStartStamp(AsyncTask& task)
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const double milliseconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count()) * 1e-9 *
        1000.0;
    // Stores the start moment, not a duration, in milliseconds since the clock's epoch.
    task.task_info.m_timing[RuntimeAgentIf::TAG_INFERENCE_DURATION] = milliseconds;
}

void DeviceHandlerBase::taskStart(const AsyncTaskPtr& task)
{
    try {
        // The vendor handler loads models and runs frames on the library.
        vendorLibraryStateUse();
    } catch (const std::exception& refusal) {
        task->fail(refusal.what());
        return;
    }
    try {
        inferenceStartStamp(*task);
        forwardAsync(task);
    } catch (const std::exception& error) {
        // Has no effect if the vendor handler completed the task before throwing.
        task->fail(std::string("Inference start failed: ") + error.what());
    } catch (...) {
        task->fail("Inference start failed: non-standard exception");
    }
}

void DeviceHandlerBase::batchBookkeeping(const AsyncTask& task)
{
    if (task.model_path == m_last_model_path) {
        ++m_batch_count;
    } else {
        m_last_model_path = task.model_path;
        // The first task of a run sets the limit; later tasks of the same model do not change it.
        m_batch_limit = task.eager_batch_size;
        m_batch_count = 0;
    }
}

void DeviceHandlerBase::inferenceLoop(AsyncTaskQueue& queue)
{
    threadNameSet("KZDeviceHandler");
    const PluginThreadScope own_thread;
    for (;;) {
        // Declared inside the loop so that the thread drops its reference before waiting for the
        // next task.
        AsyncTaskPtr task;
        const auto score = [this](const AsyncTaskPtr& candidate, const AsyncTaskPtr& best, int best_score) {
            return taskScore(candidate, best, best_score);
        };
        if (!queue.take_best(task, score)) {
            break;
        }
        taskStart(task);
        batchBookkeeping(*task);
    }
    inferenceLoopCleanup();
}

}  // namespace KZ
