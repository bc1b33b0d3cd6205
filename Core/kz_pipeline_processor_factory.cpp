#include "Core/kz_pipeline_processor_factory.h"

#include "Core/kz_core_system.h"
#include "Core/kz_pipeline_processor_async.h"
#include "Core/kz_pipeline_processor_dummy.h"
#include "Core/kz_pipeline_processor_helpers.h"
#include "Core/kz_pipeline_processor_sync.h"
#include "Core/kz_resource_allocator.h"

namespace KZ {

std::shared_ptr<CorePipelineProcessorIf> CorePipelineProcessorFactory::createProcessor(
    const ModelParamsReadAccess& params)
{
    const std::shared_ptr<CoreSystem> core = CoreSystem::instance();
    const DeviceTypeIndex type = CoreProcessorHelper::deviceTypeGet(params);
    return createProcessor(core->resourceAllocator()->deviceTypeInfoGet(type));
}

std::shared_ptr<CorePipelineProcessorIf> CorePipelineProcessorFactory::createProcessor(
    const RuntimeDeviceType& device_type)
{
    if (device_type.m_traits.test(RuntimeDeviceType::TRAIT_DUMMY)) {
        return std::make_shared<CorePipelineProcessorDummy>();
    }
    if (device_type.m_traits.test(RuntimeDeviceType::TRAIT_ASYNCHRONOUS)) {
        return std::make_shared<CorePipelineProcessorAsync>();
    }
    return std::make_shared<CorePipelineProcessorSync>();
}

}  // namespace KZ
