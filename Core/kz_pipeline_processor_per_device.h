#pragma once
// The common base of the processors that run each frame as one worker-pool
// task on one device of the job (the synchronous and the dummy kinds). It owns
// the outstanding-frame count and the device rotation, and implements start,
// forward and finish; a kind adds only what one frame does.
//
// Lifetime: each frame's task holds shared ownership of the processor and of
// the outstanding-frame count. The task lets go of the processor before it
// counts its frame done, so once finish returns no pool thread holds the
// processor and its owner may release it at once; only a frame left behind
// because nobody takes its result (see finish) still holds it, and lets go
// when its device gives it back. Every forwarded frame gets
// exactly one result, whatever its processing throws (non-standard exceptions
// included), unless the kind deliberately writes none.

#include <cstdint>
#include <memory>
#include <utility>

#include "Core/kz_outstanding_frames.h"
#include "Core/kz_pipeline_processor_base.h"
#include "Utilities/kz_trace_groups.h"

namespace KZ {

class CorePipelineProcessorPerDevice : public CorePipelineProcessorIf {
public:
    // Scope names of one kind's traces, in its own trace group.
    struct TraceNames {
        const ::KZTrace::TraceLevelVar* group;
        const char* start;
        const char* forward;
        const char* finish;
        const char* frame_process;
    };

    // Resets the rotation to the lowest device and the outstanding count to 0.
    void start() final;
    // Picks the frame's device, counts the frame outstanding and queues its task.
    void forward(BasicTensorVector&& frame, int frame_number) final;
    // Blocks until every forwarded frame is done; once nobody takes results
    // any more, a frame still running past a short wait is left behind
    // (framesWait): its task holds the processor, and its result is dropped.
    void finish() final;

    // Runs one frame on a worker-pool thread. A failure becomes the frame's
    // error result; only a failure to make that result (memory exhausted)
    // leaves it. A frame whose stream has nobody to take results any more
    // is dropped without running.
    void frameProcess(BasicTensorVector&& frame, int frame_number, uint64_t device_bit);

    // The device bit of the next frame: the lowest bit of the rotation mask,
    // which loses that bit and is reloaded with the device mask once empty.
    // So the devices take turns, lowest first, one frame each.
    static uint64_t deviceBitNext(uint64_t& rotation_mask, uint64_t device_mask);

protected:
    CorePipelineProcessorPerDevice(const TraceNames& trace_names, CorePipelineProcessorCollaborators collaborators)
        : CorePipelineProcessorIf(std::move(collaborators)), m_trace(trace_names)
    {
    }

    // What one frame does: writes its result, or raises.
    virtual void frameRun(BasicTensorVector&& frame, int frame_number, uint64_t device_bit) = 0;

    const TraceNames& m_trace;

private:
    static void frameTask(std::shared_ptr<CorePipelineProcessorPerDevice> self,
                          std::shared_ptr<OutstandingFrames> outstanding, BasicTensorVector&& frame,
                          int frame_number, uint64_t device_bit);

    uint64_t m_rotation_mask = 0;
    const std::shared_ptr<OutstandingFrames> m_outstanding = std::make_shared<OutstandingFrames>();
};

}  // namespace KZ
