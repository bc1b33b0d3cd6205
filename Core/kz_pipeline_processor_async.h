#pragma once
// The processor of device types whose runtime agents infer asynchronously
// (traits bit 2). It holds one agent for the job's whole device mask from
// start to finish. A frame passes through two worker-pool tasks: the first
// pre-processes it and hands it to the agent; the agent's completion queues
// the second, which post-processes and writes the result. Pool threads never
// wait for inference and the agent's threads never post-process.
//
// finish waits a bounded time. Frames still outstanding then get an error
// result at once, so every frame gets exactly one result and the ordering
// stream never waits for a frame that will not come; their completions, when
// they come later, are dropped. Tasks and completions hold shared ownership of
// the processor, so nothing ever touches a processor that is gone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "Core/kz_outstanding_frames.h"
#include "Core/kz_pipeline_processor_base.h"
#include "Core/kz_runtime_agent_if.h"
#include "Utilities/kz_trace_groups.h"

KZ_TRACE_GROUP_DECLARE(CorePipelineProcessorAsync);

namespace KZ {

class CorePipelineProcessorAsync : public CorePipelineProcessorIf {
public:
    explicit CorePipelineProcessorAsync(CorePipelineProcessorCollaborators collaborators = {});

    // Derives the cache key of the whole device mask and acquires the job's
    // agent; its errors reach the caller.
    void start() override;
    void forward(BasicTensorVector&& frame, int frame_number) override;
    // Waits until the outstanding frames are done, at most twice the
    // outstanding count times DEVICE "DeviceTimeout_ms" (100 s without a
    // positive timeout), and about a second once nobody takes results any
    // more (framesWait); frames still outstanding then get an error result.
    // Then waits for the pool tasks still ending, so that none holds the
    // processor once finish returns (with nothing outstanding, one timeout at
    // most). Ends the agent's job and gives the agent back in every case.
    void finish() override;

    // First task of a frame: pre-process and hand the frame to the agent.
    // True when this task counts the frame's end (its error result written,
    // or the job gave up on it); false when the agent's completion does.
    bool frameProcess(BasicTensorVector&& frame, int frame_number);

    // Taken once per frame by whichever comes first: the frame's completion,
    // or the frame task when the hand-off raised. The taker ends the frame;
    // whoever comes second does nothing. An agent may complete a frame and
    // then raise, raise and complete it later, or call a copy of the
    // completion again: the frame still ends once, and no task starts for it
    // after its end was counted.
    using FrameEndMark = std::shared_ptr<std::atomic<bool>>;

    // The agent's completion of a frame, on the agent's thread. Unless the
    // frame's end was taken already: turns the hand-off stamp into the
    // inference duration and queues the result-processing task, which takes
    // over the completion's share of the processor.
    static void resultCallback(std::shared_ptr<CorePipelineProcessorAsync> self,
                               RuntimeAgentIf::TensorContainer&& outputs, RuntimeAgentIf::TaskInfo&& info,
                               const FrameEndMark& frame_end);

    // Second task of a frame: post-process and write the result.
    void resultProcess(RuntimeAgentIf::TensorContainer&& outputs, RuntimeAgentIf::TaskInfo&& info);

private:
    // What the frames of the job share. It lives apart from the processor so
    // that a task can let go of the processor before it reports its end: once
    // finish has seen every frame and task end, no pool thread holds the
    // processor any more.
    struct FrameLedger {
        // Frames forwarded and not ended: a frame ends when its result task
        // or (the hand-off raised) its first task ends, or when its
        // completion comes after finish gave up on it.
        OutstandingFrames outstanding;
        // Pool tasks of this job that hold the processor.
        OutstandingFrames holding_tasks;
        // Guards the members below.
        std::mutex lock;
        // Frames forwarded whose result has not been written; a frame number
        // may repeat, so each forward adds one entry.
        std::multiset<int> unanswered;
        // Set when finish gave up on the outstanding frames: their tasks and
        // completions end without writing.
        bool abandoned = false;
        // The job's agent from start to finish.
        std::shared_ptr<RuntimeAgentIf> agent;

        // A task that held the processor ended; with frame_ended its frame
        // is done too.
        void taskEnded(bool frame_ended);
    };

    static void frameTask(std::shared_ptr<CorePipelineProcessorAsync> self, BasicTensorVector&& frame,
                          int frame_number);
    static void resultTask(std::shared_ptr<CorePipelineProcessorAsync> self, RuntimeAgentIf::TaskInfo&& info,
                           RuntimeAgentIf::TensorContainer&& outputs);

    // Takes the right to write the frame's result; false when the frame was
    // already answered (by finish after its time limit).
    bool frameClaim(int frame_number);
    bool abandoned();

    CoreAgentCache::CacheKey m_cache_key;
    std::shared_ptr<FrameLedger> m_ledger = std::make_shared<FrameLedger>();
};

}  // namespace KZ
