#pragma once
// Chooses and makes the pipeline processor that a device type needs.

#include <memory>

#include "Core/kz_pipeline_processor_base.h"
#include "Core/kz_runtime_device_type.h"

namespace KZ {

class ModelParamsReadAccess;

class CorePipelineProcessorFactory {
public:
    // A processor of the kind the model's device type needs: the type named
    // by the document's DEVICE section, looked up in the core system's
    // resource allocator. Raises, and makes nothing, when the model or the
    // system does not support the type.
    static std::shared_ptr<CorePipelineProcessorIf> createProcessor(const ModelParamsReadAccess& params);

    // A processor of the kind the device type's traits call for: bit 15 (the
    // built-in DUMMY type) the dummy processor, else bit 2 the asynchronous
    // processor, else the synchronous one. Nothing else of the type decides.
    // The result is not started and its shared fields are not set.
    static std::shared_ptr<CorePipelineProcessorIf> createProcessor(const RuntimeDeviceType& device_type);
};

}  // namespace KZ
