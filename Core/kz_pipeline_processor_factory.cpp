/*
 * Picks the processor class from the traits of a device type and hands it the collaborators. The
 * overload that takes a model's parameters first resolves them to a device type through the
 * allocator, then calls the overload that tests the traits and makes the object. Processors are
 * made with make_shared because shared_from_this needs an owning shared pointer.
 */
#include "Core/kz_pipeline_processor_factory.h"

#include <stdexcept>
#include <utility>

#include "Core/kz_pipeline_processor_async.h"
#include "Core/kz_pipeline_processor_dummy.h"
#include "Core/kz_pipeline_processor_helpers.h"
#include "Core/kz_pipeline_processor_sync.h"
#include "Core/kz_resource_allocator.h"

namespace KZ {

std::shared_ptr<CorePipelineProcessorIf> CorePipelineProcessorFactory::createProcessor(
    const ModelParamsReadAccess& params, CorePipelineProcessorCollaborators collaborators)
{
    if (!collaborators.allocator) {
        throw std::logic_error("A processor for a model needs a resource allocator");
    }
    // The reference is to the allocator object, not to the pointer in collaborators, so it stays
    // valid when collaborators is moved below.
    const CoreResourceAllocator& allocator = *collaborators.allocator;
    const DeviceTypeIndex type = CoreProcessorHelper::deviceTypeGet(allocator, params);
    return createProcessor(allocator.deviceTypeInfoGet(type), std::move(collaborators));
}

std::shared_ptr<CorePipelineProcessorIf> CorePipelineProcessorFactory::createProcessor(
    const RuntimeDeviceType& device_type, CorePipelineProcessorCollaborators collaborators)
{
    if (device_type.m_traits.test(RuntimeDeviceType::TRAIT_DUMMY)) {
        return std::make_shared<CorePipelineProcessorDummy>(std::move(collaborators));
    }
    if (device_type.m_traits.test(RuntimeDeviceType::TRAIT_ASYNCHRONOUS)) {
        return std::make_shared<CorePipelineProcessorAsync>(std::move(collaborators));
    }
    return std::make_shared<CorePipelineProcessorSync>(std::move(collaborators));
}

}  // namespace KZ
