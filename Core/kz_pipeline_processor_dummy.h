#pragma once
// The processor of the built-in simulated device type DUMMY. It uses no
// runtime agent and no post-processor: per frame it locks the job's DUMMY
// devices, simulates an inference as the document's DEVICE section prescribes
// ("SimulateAbort", "SimulatePreprocessor", "SimulateTime_ms", "SimulateFail",
// "SimulateParams") and returns its input, read as JSON text, as the result.
// It lets the whole pipeline run without accelerator hardware.

#include <cstdint>
#include <memory>

#include "Core/kz_outstanding_frames.h"
#include "Core/kz_pipeline_processor_base.h"
#include "Utilities/kz_trace_groups.h"

KZ_TRACE_GROUP_DECLARE(CorePipelineProcessorDummy);

namespace KZ {

class CorePipelineProcessorDummy : public CorePipelineProcessorIf {
public:
    void start() override;
    void forward(BasicTensorVector&& frame, int frame_number) override;
    void finish() override;

    // Runs one frame on a worker-pool thread. Never raises. The frame's task
    // counts it done afterwards.
    void frameProcess(BasicTensorVector&& frame, int frame_number, uint64_t device_bit);

private:
    // The frame's result, or an exception that becomes its error result.
    json frameResultMake(BasicTensorVector& frame, int frame_number);

    // Locks the job's DUMMY devices through the core system's resource
    // allocator, sleeps the simulated inference time and unlocks them;
    // returns the elapsed milliseconds.
    double inferenceSimulate();

    uint64_t m_rotation_mask = 0;
    std::shared_ptr<OutstandingFrames> m_outstanding = std::make_shared<OutstandingFrames>();
};

}  // namespace KZ
