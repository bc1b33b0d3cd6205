#pragma once
// The processor of device types whose runtime agents infer synchronously
// (traits without bit 2). Each frame is one worker-pool task: pre-process,
// take an agent for one device of the job from the agent cache, infer, give
// the agent back at once, post-process and write the result. The devices of
// the job's mask take turns, one frame each.

#include <cstdint>
#include <memory>

#include "Core/kz_pipeline_processor_per_device.h"
#include "Utilities/kz_trace_groups.h"

KZ_TRACE_GROUP_DECLARE(CorePipelineProcessorSync);

namespace KZ {

class CorePipelineProcessorSync : public CorePipelineProcessorPerDevice {
public:
    explicit CorePipelineProcessorSync(CorePipelineProcessorCollaborators collaborators = {});

private:
    // Runs the frame with the agent of its device and writes its result, or
    // raises: the exception becomes the frame's error result.
    void frameRun(BasicTensorVector&& frame, int frame_number, uint64_t device_bit) override;
};

}  // namespace KZ
