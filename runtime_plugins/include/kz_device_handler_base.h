#pragma once
// The worker of one device of a framework plug-in. All handlers of a plug-in
// take their tasks from the runtime's one queue; each takes the queued task
// that suits its device best (taskScore) and hands it to the vendor handler's
// forwardAsync on its own thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime_plugins/include/kz_async_task.h"
#include "Utilities/kz_fair_lock.h"
#include "Utilities/kz_limited_queue.h"

namespace KZ {

using AsyncTaskQueue = LimitedQueue<AsyncTaskPtr, FairLock>;

class DeviceHandlerBase {
public:
    DeviceHandlerBase(std::string device_name, int32_t device_index);
    DeviceHandlerBase(const DeviceHandlerBase&) = delete;
    DeviceHandlerBase& operator=(const DeviceHandlerBase&) = delete;

    // Starts the task's inference; may return before it ends. Reports every
    // failure through the task (AsyncTask::fail) and completes it once.
    virtual void forwardAsync(AsyncTaskPtr task) = 0;
    // Runs once on the handler thread when the queue was stopped; a vendor
    // handler waits here for the inferences it started.
    virtual void inferenceLoopCleanup() {}
    virtual ~DeviceHandlerBase() = default;
    // 0: not for this device; higher is better; -1: take the candidate at once.
    // best is merely the front task while best_score is 0.
    virtual int taskScore(const AsyncTaskPtr& candidate, const AsyncTaskPtr& best, int best_score);

    // Takes tasks until the queue is stopped, on the calling (handler) thread.
    // A task whose start fails (the time stamp, the vendor forwardAsync
    // throwing) fails alone with the text "Inference start failed: ..."; the
    // handler goes on with the next task. In a forked child that may not use
    // the vendor library (kz_vendor_library_use.h) every task fails with the
    // refusal's text and the vendor handler is never called.
    void inferenceLoop(AsyncTaskQueue& queue);

    const std::string& deviceName() const { return m_device_name; }
    int32_t deviceIndex() const { return m_device_index; }
    uint64_t deviceBit() const { return m_device_bit; }

    // The bit of device index in a task's device mask.
    static uint64_t bitOfIndex(int32_t device_index);

    // Writes the start of inference (system-clock milliseconds since the
    // epoch) into the task's timing under "CoreInferenceDuration_ms".
    static void inferenceStartStamp(AsyncTask& task);

protected:
    const std::string m_device_name;
    const int32_t m_device_index;
    const uint64_t m_device_bit;

private:
    void batchBookkeeping(const AsyncTask& task);
    void taskStart(const AsyncTaskPtr& task);

    // Touched only on the handler thread.
    std::string m_last_model_path;
    size_t m_batch_limit = 1;
    size_t m_batch_count = 0;
};

}  // namespace KZ
