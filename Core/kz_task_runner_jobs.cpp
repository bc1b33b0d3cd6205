// The task runner's jobs: making a processor for a stream and a document,
// driving it from its stream, and running a model over files.

#include <typeinfo>
#include <utility>

#include <nlohmann/json.hpp>

#include "Core/kz_core_system.h"
#include "Core/kz_data_stream_file.h"
#include "Core/kz_data_stream_ordered.h"
#include "Core/kz_module_registrations.h"
#include "Core/kz_pipeline_processor_base.h"
#include "Core/kz_pipeline_processor_factory.h"
#include "Core/kz_pipeline_processor_helpers.h"
#include "Core/kz_resource_allocator.h"
#include "Core/kz_task_runner.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

// One tensor per model input: the entries of "PRE_PROCESS" (array elements or
// object members), one when it is absent or a single value, none when null.
size_t frameTensorCount(const ModelParamsReadAccess& params)
{
    const json& document = params.documentGet();
    if (!document.is_object() || !document.contains("PRE_PROCESS")) {
        return 1;
    }
    const json& section = document.at("PRE_PROCESS");
    if (section.is_null()) {
        return 0;
    }
    return section.is_array() || section.is_object() ? section.size() : 1;
}

uint64_t fullMaskOf(uint64_t device_count)
{
    return device_count >= 64 ? ~uint64_t(0) : (uint64_t(1) << device_count) - 1;
}

}  // namespace

std::shared_ptr<CorePipelineProcessorIf> CoreTaskRunner::processorCreate(std::shared_ptr<CoreDataStreamIf> stream,
                                                                         const ModelParamsReadAccess& params)
{
    return processorCreate(std::move(stream), ModelParams<ModelParamsWriteAccess>(params));
}

std::shared_ptr<CorePipelineProcessorIf> CoreTaskRunner::processorCreate(std::shared_ptr<CoreDataStreamIf> stream,
                                                                         ModelParams<ModelParamsWriteAccess>&& params)
{
    KZ_TRACE_SCOPE(CoreTaskRunner, KZTrace::lvlBasic, "CoreTaskRunner::processorCreate");
    const int32_t job = jobIdNext();

    if (!stream) {
        throw std::bad_typeid();
    }
    if (dynamic_cast<CoreDataStreamOrdered*>(stream.get()) == nullptr) {
        stream = std::make_shared<CoreDataStreamOrdered>(std::move(stream));
    }

    params.versionCheck(true);
    // Once per job, never per frame: the processor is handed the allocator
    // and the agent cache, sharing the core system's ownership of them.
    const std::shared_ptr<CoreSystem> core = CoreSystem::instance();
    std::shared_ptr<CoreResourceAllocator> shared_allocator(core, core->resourceAllocator());
    std::shared_ptr<CoreAgentCache> shared_cache(core, core->agentCache());
    CoreResourceAllocator& allocator = *shared_allocator;
    const DeviceTypeIndex type = CoreProcessorHelper::deviceTypeGet(allocator, params);

    const uint64_t device_count = allocator.deviceCount(type);
    const RuntimeDeviceType device_type = allocator.deviceTypeInfoGet(type);
    if (device_count == 0) {
        KZ_ERROR_ADD(ERROR, ERR_DEVICE_NOT_FOUND,
                     "Requested inference device type '" + device_type.m_runtime_agent + "/" +
                         device_type.m_device_name + "' is not found in the system");
    }
    const uint64_t requested_mask = params.DeviceMask_get(0);
    const uint64_t device_mask = requested_mask & fullMaskOf(device_count);
    if (device_mask == 0) {
        KZ_ERROR_ADD(ERROR, ERR_DEVICE_NOT_FOUND,
                     "Requested inference device mask " + std::to_string(requested_mask) +
                         " does not refer to any device(s) found in the system");
    }

    CorePipelineProcessorCollaborators collaborators;
    collaborators.job_id = job;
    collaborators.data_stream = std::move(stream);
    collaborators.device_mask = device_mask;
    collaborators.worker_pool = m_pool;
    collaborators.allocator = std::move(shared_allocator);
    collaborators.agent_cache = std::move(shared_cache);
    std::shared_ptr<CorePipelineProcessorIf> processor =
        CorePipelineProcessorFactory::createProcessor(device_type, std::move(collaborators));
    ModelParams<ModelParamsWriteAccess>& document = processor->modelParams();
    document = std::move(params);
    // Writes (and marks the copy changed) only when the stored mask differs.
    document.paramSet("DEVICE", "DeviceMask", device_mask, 0);
    return processor;
}

void CoreTaskRunner::run(std::shared_ptr<CorePipelineProcessorIf> processor)
{
    KZ_TRACE_SCOPE(CoreTaskRunner, KZTrace::lvlBasic, "CoreTaskRunner::run");
    processor->start();
    const size_t tensor_count = frameTensorCount(processor->modelParams());
    CoreDataStreamIf& stream = *processor->dataStreamGet();
    json failure;
    for (;;) {
        try {
            BasicTensorVector frame(tensor_count);
            int frame_number = -1;
            if (!stream.frameRead(frame, &frame_number)) {
                break;
            }
            processor->forward(std::move(frame), frame_number);
        } catch (...) {
            try {
                KZ_TRACE_POINT(CoreTaskRunner, KZTrace::lvlBasic, "CoreTaskRunner::run::error");
                failure = CoreProcessorHelper::errorCreate(CoreProcessorHelper::currentErrorText(),
                                                           &processor->modelParams());
            } catch (...) {
                // No report can be made; the job ends all the same.
            }
            break;
        }
    }
    // The error follows the results of the frames forwarded before it: a
    // client that pairs results with its frames by order keeps them apart.
    const auto report = [&stream, &failure] {
        if (failure.is_null()) {
            return;
        }
        try {
            stream.errorReport(std::move(failure));
        } catch (...) {
            // The stream cannot take the report either.
        }
    };
    try {
        processor->finish();
    } catch (...) {
        report();
        throw;
    }
    report();
}

std::vector<json> CoreTaskRunner::runInference(const std::string& model_params_json,
                                               const std::vector<std::string>& input_files, int passes, int repeats)
{
    KZ_TRACE_SCOPE(CoreTaskRunner, KZTrace::lvlBasic, "CoreTaskRunner::runInference");
    const auto stream = std::make_shared<CoreDataStreamFile>();
    stream->fileSet(input_files, "", passes, repeats);
    const ModelParams<ModelParamsWriteAccess> params(
        JsonHelper::parse(model_params_json, __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__));

    const std::shared_ptr<CoreSystem> core = CoreSystem::instance();
    CoreTaskRunner& runner = *core->taskRunner();
    runner.run(runner.processorCreate(stream, params));

    std::vector<json> results = stream->resultsGet();
    for (const json& result : results) {
        JsonHelper::errorCheck(result, "KZ Core: error detected during inference. Error text:\n", true);
    }
    return results;
}

}  // namespace KZ
