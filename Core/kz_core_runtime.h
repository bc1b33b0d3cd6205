#pragma once
// Runs one model inside the calling process: the caller submits frames one by
// one, each with a text of its own choosing (its frame information), and gets
// every result, in submission order, through a callback together with that
// frame's text. After the first result that reports an error the runtime
// stops and ignores later submissions.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Core/kz_frame_slots.h"
#include "Core/kz_outstanding_frames.h"
#include "Utilities/kz_fair_lock.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_limited_queue.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_spinning_mutex.h"
#include "Utilities/kz_tensor_structs.h"

namespace KZ {

class CoreDataStreamIf;
class CoreDataStreamMemory;
class CorePipelineProcessorIf;
class CoreSystem;

class CoreRuntimeAsync {
public:
    using callback_t = std::function<void(json&& result, const std::string& frame_info)>;
    // Called between the slices of a long wait (for queue space in predict,
    // for results in wait), at most kWaitSliceMs apart: a caller ends the wait
    // by throwing from it (a Python caller runs its signal handlers there).
    // Without a check a wait is one piece.
    using wait_check_t = std::function<void()>;
    static constexpr double kWaitSliceMs = 100.0;
    // Tells, from any thread, whether results can no longer be delivered at
    // all (a host that is shutting down). Once it answers true the runtime
    // gives up on its frames as a server does for a client that has gone:
    // frames not yet run are dropped without a result, a simulated inference
    // ends at its next slice, and destruction waits only briefly for frames
    // still on a device, leaving behind one that its device never gives back
    // (CorePipelineProcessorIf::framesWait). Such frames never count as
    // done: nobody waits for them then. Without one, results are always taken.
    using receiver_gone_t = std::function<bool()>;

    // Parses the model-parameter document (fetching a cloud model when it
    // names one), writes the timeout into it as DEVICE "DeviceTimeout_ms",
    // and creates and starts the job's processor. frame_queue_depth bounds
    // the frames in flight (0: no bound); a negative timeout waits without
    // limit. Any failing step raises and leaves nothing running.
    CoreRuntimeAsync(const std::string& model_params_json, callback_t callback, size_t frame_queue_depth,
                     double inference_timeout_ms, bool update_if_newer, receiver_gone_t receiver_gone = {});

    // Makes the job's processor for the runtime's result stream and its
    // document (the core's task runner does, by default).
    using ProcessorMaker = std::function<std::shared_ptr<CorePipelineProcessorIf>(
        std::shared_ptr<CoreDataStreamIf> stream, const ModelParamsReadAccess& params)>;
    // The same with a processor made by processor_maker instead (tests give
    // processors of their own).
    CoreRuntimeAsync(const std::string& model_params_json, callback_t callback, size_t frame_queue_depth,
                     double inference_timeout_ms, bool update_if_newer, const ProcessorMaker& processor_maker,
                     receiver_gone_t receiver_gone = {});
    // Stops accepting frames, waits for the processor to finish the frames it
    // was given (or gives up on them, see receiver_gone_t), then releases
    // everything.
    ~CoreRuntimeAsync();

    CoreRuntimeAsync(const CoreRuntimeAsync&) = delete;
    CoreRuntimeAsync& operator=(const CoreRuntimeAsync&) = delete;

    // Submits one frame; its tensors are moved into the job. Blocks while the
    // frame queue is full, at most the timeout (then raises "Timeout waiting
    // for space in inference queue"); with no depth limit it never waits for
    // space. True when the frame was handed to the processor, false when the
    // runtime has stopped. When the processor's hand-off raises, predict
    // raises that error and the frame was never submitted: its place in the
    // queue, its frame information and its number are given back. Safe to
    // call from several threads at once (each result is paired with its own
    // frame information) and from inside the result callback, where a full
    // queue raises at once: no result can free space before the callback
    // returns. An exception of check ends the wait for space, with nothing
    // submitted.
    bool predict(BasicTensorVector& data, const std::string& frame_info, const wait_check_t& check = {});

    // Blocks until every submitted frame has delivered its result, at most
    // 2 x outstanding x timeout (without limit for a negative, infinite or
    // huge timeout); raises "Timeout waiting for inference completion" when
    // that passes. Raises at once when called from inside this runtime's
    // result callback: the frame being delivered, and every later one, is
    // done only after the callback returns. An exception of check ends the
    // wait; the frames go on.
    void wait(const wait_check_t& check = {});

    // Replaces the user callback. Takes no lock: call it while no result is
    // being delivered (before the first predict, or after wait).
    void setCallback(callback_t callback);

    // Frames submitted whose result has not been delivered yet.
    int32_t outstandingCount() const;

    // The job's model-parameter document, as the processor was made from it.
    const ModelParams<ModelParamsWriteAccess>& params() const { return *m_params; }

    // The result sink of the job's data stream: pairs the result with the
    // oldest queued frame information and calls the user callback, holding
    // none of the runtime's locks. Results arrive one at a time, in frame
    // order. An error result stops the runtime, whatever the callback did
    // with the result.
    void result_callback(json&& result, int frame);

    // Trace management of the process: "config_get", "config_set",
    // "trace_read" (see kz_trace_manage.h).
    static json traceManage(const json& request);

private:
    // Forwards the stream's results to the runtime while it is connected; the
    // destructor disconnects it and waits for a delivery under way, so a
    // result that arrives late (after the processor's finish gave up waiting)
    // never reaches a destroyed runtime. The mutex is not held during a delivery.
    struct ResultSink {
        std::mutex mutex;
        std::condition_variable idle;
        CoreRuntimeAsync* runtime = nullptr;
        int deliveries = 0;
    };

    // Whether the calling thread is inside this runtime's user callback.
    bool deliveringHere() const;
    // Takes back what predict queued for a frame whose hand-off raised.
    // Called under the submission lock.
    void handOffUndo();
    // Reserves queue space for one frame (see predict); false on time-out or
    // once stopped.
    bool spaceReserve(double timeout_ms, const wait_check_t& check);
    // Gives back the queue space of one frame whose information was taken.
    void frameSlotRelease();
    [[noreturn]] void queueTimeoutRaise();

    std::shared_ptr<ModelParams<ModelParamsWriteAccess>> m_params;
    double m_timeout_ms;
    callback_t m_callback;
    // Submission lock: a frame's information is queued, its number taken and
    // the frame forwarded under it, and the runtime stops under it. Never held
    // while waiting for queue space, so it is only ever held briefly; threads
    // submitting at once spin for it rather than sleep.
    SpinningMutex m_mutex;
    std::shared_ptr<ResultSink> m_sink;
    std::shared_ptr<CoreDataStreamMemory> m_stream;
    std::atomic<bool> m_stop{false};
    OutstandingFrames m_outstanding;
    std::atomic<int32_t> m_frame_counter{0};
    LimitedQueue<std::string, FairLock> m_frame_info;
    // Queue space of the frames in flight, one token per frame from before its
    // information is queued until that information is taken back: predict
    // waits for space here, outside the submission lock.
    FrameSlots m_frame_slots;
    std::shared_ptr<CoreSystem> m_core;
    std::shared_ptr<CorePipelineProcessorIf> m_processor;
};

}  // namespace KZ
