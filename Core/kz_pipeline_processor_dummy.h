#pragma once
// The processor of the built-in simulated device type DUMMY. It uses no
// runtime agent and no post-processor: per frame it locks the job's DUMMY
// devices, simulates an inference as the document's DEVICE section prescribes
// ("SimulateAbort", "SimulatePreprocessor", "SimulateTime_ms", "SimulateFail",
// "SimulateParams") and returns its input, read as JSON text, as the result.
// It lets the whole pipeline run without accelerator hardware.

#include <cstdint>
#include <memory>

#include "Core/kz_pipeline_processor_per_device.h"
#include "Utilities/kz_trace_groups.h"

KZ_TRACE_GROUP_DECLARE(CorePipelineProcessorDummy);

namespace KZ {

class CorePipelineProcessorDummy : public CorePipelineProcessorPerDevice {
public:
    explicit CorePipelineProcessorDummy(CorePipelineProcessorCollaborators collaborators = {});

    // What a frame builds of its inputs: each read as JSON text, or the
    // model's document under "SimulateParams" (told with the first input),
    // or nothing under "SimulateAbort".
    CoreDataStreamIf::InputBuildWeigher inputBuildWeigher() const override;

private:
    // Writes the frame's result, or none under "SimulateAbort".
    void frameRun(BasicTensorVector&& frame, int frame_number, uint64_t device_bit) override;

    // The frame's result, or an exception that becomes its error result.
    json frameResultMake(BasicTensorVector& frame, int frame_number);

    // Locks the job's DUMMY devices through the resource allocator, sleeps
    // the simulated inference time and unlocks them; returns the elapsed
    // milliseconds. Raises, after unlocking, when the sleep was cut short
    // because nobody takes the result any more.
    double inferenceSimulate();
};

}  // namespace KZ
