#pragma once
// Functions the pipeline processors, the task runner and the task servers
// share: the device choice of a model-parameter document and its device type
// in the system, the agent-cache key of a model, acquiring and releasing
// runtime agents, pre- and post-processor construction, model names for messages, the error result of
// a failed frame and the timing data embedded into results.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "Core/kz_agent_cache.h"
#include "Core/kz_resource_allocator.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_trace.h"

KZ_TRACE_GROUP_DECLARE(CoreProcessorHelper);

namespace KZ {

class ModelParamsReadAccess;
class Preprocess;
class Postprocess;
class RuntimeAgentIf;

class CoreProcessorHelper {
public:
    // Keys of the timing data a processor fills while a frame runs.
    static constexpr const char* TAG_TIMING = "Timing";
    static constexpr const char* TAG_INPUT_FRAME_SIZE = "CoreInputFrameSize_bytes";
    static constexpr const char* TAG_PREPROCESS_DURATION = "CorePreprocessDuration_ms";
    static constexpr const char* TAG_INFERENCE_DURATION = "CoreInferenceDuration_ms";
    static constexpr const char* TAG_POSTPROCESS_DURATION = "CorePostprocessDuration_ms";

    // The document's (runtime agent, device) from DEVICE element 0, checked
    // against its "SupportedDeviceTypes" list when it has one; a refused
    // choice raises.
    static std::tuple<std::string, std::string> deviceTypeValidate(const ModelParamsReadAccess& params);

    // supportedDeviceTypeMatch (Core/kz_supported_device_types.h): (agent,
    // device) when an entry of the supported-device list admits them, two
    // empty texts otherwise.
    static std::tuple<std::string, std::string> deviceTypeValidate(const std::string& agent,
                                                                   const std::string& device,
                                                                   const std::string& supported_list);

    // Index of the document's device type in the resource allocator; raises
    // when the system has no such type. The device name is stored through
    // device_name when it is not null.
    static DeviceTypeIndex deviceTypeGet(const CoreResourceAllocator& allocator, const ModelParamsReadAccess& params,
                                         std::string* device_name = nullptr);
    // The same in the core system's resource allocator.
    static DeviceTypeIndex deviceTypeGet(const ModelParamsReadAccess& params, std::string* device_name = nullptr);

    // The agent-cache key of a model on a device mask: the document's device
    // choice and a hash of MODEL_PARAMETERS element 0 together with the
    // top-level "Checksum"; other sections do not enter the key.
    static CoreAgentCache::CacheKey keyParamsDeduce(const ModelParamsReadAccess& params, uint64_t device_mask);

    // An agent for the key from the agent cache, never empty:
    // when the document's "DeviceTimeout_ms" passes first it raises. A
    // relative "ModelPath" is taken from the framework base path. Every agent
    // is given back with runtimeAgentRelease of the same key.
    static std::shared_ptr<RuntimeAgentIf> runtimeAgentAcquire(CoreAgentCache& cache, CoreAgentCache::job_id_t job,
                                                               const CoreAgentCache::CacheKey& key,
                                                               const ModelParamsReadAccess& params);

    // Gives an agent back (waking the cache's planner); true when the cache
    // still knew the key.
    static bool runtimeAgentRelease(CoreAgentCache& cache, const CoreAgentCache::CacheKey& key);

    static std::shared_ptr<Preprocess> preprocessorCreateAndConfigure(const ModelParamsReadAccess& params);
    static std::shared_ptr<Postprocess> postprocessorCreateAndConfigure(const ModelParamsReadAccess& params);

    // The model's name for messages: a non-empty "CloudModelName", else the
    // stem of MODEL_PARAMETERS "ModelPath", else (also on any read error) "".
    static std::string modelNameDeduce(const ModelParamsReadAccess& params);

    // {"success": false, "msg": message}; with parameters the message gets a
    // line naming the model it ran. Bytes of the message that are not valid
    // UTF-8 are replaced by U+FFFD.
    static json errorCreate(const std::string& message, const ModelParamsReadAccess* params);

    // The message of the exception being handled: what() of a standard
    // exception, "unknown exception" for anything else. Call it only inside
    // a catch block; every frame's error result takes its text from here, so
    // whatever a plug-in throws, the frame still gets its one result.
    static std::string currentErrorText();

    // Puts the timing object into the result under "Timing": into an object,
    // or into the first element of an array (an empty array gets one object).
    static void timingDataEmbed(const json& timing, json& result);
};

}  // namespace KZ
