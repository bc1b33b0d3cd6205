#pragma once
// The processor of device types whose runtime agents infer synchronously
// (traits without bit 2). Each frame is one worker-pool task: pre-process,
// take an agent for one device of the job from the agent cache, infer, give
// the agent back at once, post-process and write the result. The devices of
// the job's mask take turns, one frame each.

#include <cstdint>
#include <memory>

#include "Core/kz_outstanding_frames.h"
#include "Core/kz_pipeline_processor_base.h"
#include "Utilities/kz_trace_groups.h"

KZ_TRACE_GROUP_DECLARE(CorePipelineProcessorSync);

namespace KZ {

class CorePipelineProcessorSync : public CorePipelineProcessorIf {
public:
    void start() override;
    void forward(BasicTensorVector&& frame, int frame_number) override;
    void finish() override;

    // Runs one frame on a worker-pool thread with the agent of the frame's
    // device. Never raises. The frame's task counts it done afterwards.
    void frameProcess(BasicTensorVector&& frame, int frame_number, uint64_t device_bit);

private:
    // The frame's result, or an exception that becomes its error result.
    json frameResultMake(BasicTensorVector&& frame, uint64_t device_bit);

    std::shared_ptr<OutstandingFrames> m_outstanding = std::make_shared<OutstandingFrames>();
    uint64_t m_rotation_mask = 0;
};

}  // namespace KZ
