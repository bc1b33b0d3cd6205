#pragma once
// Chooses and makes the pipeline processor that a device type needs.

#include <memory>

#include "Core/kz_pipeline_processor_base.h"
#include "Core/kz_runtime_device_type.h"

namespace KZ {

class ModelParamsReadAccess;

class CorePipelineProcessorFactory {
public:
    // A processor of the kind the model's device type needs, made with the
    // collaborators: the type named by the document's DEVICE section, looked
    // up in the collaborators' resource allocator (std::logic_error without
    // one). Raises, and makes nothing, when the model or the system does not
    // support the type.
    static std::shared_ptr<CorePipelineProcessorIf> createProcessor(const ModelParamsReadAccess& params,
                                                                    CorePipelineProcessorCollaborators collaborators);

    // A processor of the kind the device type's traits call for: bit 15 (the
    // built-in DUMMY type) the dummy processor, else bit 2 the asynchronous
    // processor, else the synchronous one. Nothing else of the type decides.
    // The result holds the collaborators; it is not started and its document
    // is not set.
    static std::shared_ptr<CorePipelineProcessorIf> createProcessor(
        const RuntimeDeviceType& device_type, CorePipelineProcessorCollaborators collaborators = {});
};

}  // namespace KZ
