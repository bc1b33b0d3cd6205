/*
 * Holds the steps that lead from a model's document to a running frame, and the JSON shaping of
 * error and timing results. The agent and device names are first checked against the model's own
 * list, then against the types the system knows. The checked names, the device mask and a hash of
 * the model section form the key by which an agent is acquired and released. The functions work on
 * what they are passed, except that one deviceTypeGet overload asks the CoreSystem instance for
 * its allocator.
 */
#include "Core/kz_pipeline_processor_helpers.h"

#include <filesystem>
#include <functional>
#include <exception>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Core/kz_core_system.h"
#include "Core/kz_runtime_agent_if.h"
#include "Core/kz_supported_device_types.h"
#include "Utilities/kz_base_path.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_utf8.h"

namespace KZ {

std::tuple<std::string, std::string> CoreProcessorHelper::deviceTypeValidate(const std::string& agent,
                                                                              const std::string& device,
                                                                              const std::string& supported_list)
{
    return supportedDeviceTypeMatch(agent, device, supported_list);
}

std::tuple<std::string, std::string> CoreProcessorHelper::deviceTypeValidate(const ModelParamsReadAccess& params)
{
    const std::string agent = params.RuntimeAgent_get(0);
    const std::string device = params.DeviceType_get(0);
    const std::string supported = params.SupportedDeviceTypes_get(0);
    // A model without a list puts no limit on the type, so the names pass unchanged; whether the
    // system knows them is checked later, in deviceTypeGet.
    if (supported.empty()) {
        return {agent, device};
    }
    auto admitted = deviceTypeValidate(agent, device, supported);
    // Refusal is signalled by both names being empty. One empty name alone is still a match, so
    // the test needs both.
    if (std::get<0>(admitted).empty() && std::get<1>(admitted).empty()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "Device type " + agent + "/" + device + " is not supported by model " +
                         params.ModelPath_get(0) + ". Supported device types are: " + supported);
    }
    return admitted;
}

DeviceTypeIndex CoreProcessorHelper::deviceTypeGet(const ModelParamsReadAccess& params, std::string* device_name)
{
    // The local shared pointer keeps the core system alive while its allocator is in use.
    const std::shared_ptr<CoreSystem> core = CoreSystem::instance();
    return deviceTypeGet(*core->resourceAllocator(), params, device_name);
}

DeviceTypeIndex CoreProcessorHelper::deviceTypeGet(const CoreResourceAllocator& allocator,
                                                   const ModelParamsReadAccess& params, std::string* device_name)
{
    const auto [agent, device] = deviceTypeValidate(params);
    const DeviceTypeIndex type = allocator.deviceTypeFromName(agent, device);
    if (!allocator.deviceTypeValid(type)) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "Device type " + agent + "/" + device + " is not supported by the system");
    }
    // Written only after the type proved valid, so a refused type leaves the caller's string
    // untouched.
    if (device_name != nullptr) {
        *device_name = device;
    }
    return type;
}

CoreAgentCache::CacheKey CoreProcessorHelper::keyParamsDeduce(const ModelParamsReadAccess& params,
                                                              uint64_t device_mask)
{
    KZ_TRACE_SCOPE(CoreProcessorHelper, KZTrace::lvlDetailed, "CoreProcessorHelper::keyParamsDeduce");
    const auto [agent, device] = deviceTypeValidate(params);

    // A document without a MODEL_PARAMETERS element 0 object hashes an empty
    // object; acquiring an agent for it then fails on the missing "ModelPath".
    json model = json::object();
    const json& document = params.documentGet();
    if (document.is_object()) {
        const auto section = document.find("MODEL_PARAMETERS");
        if (section != document.end() && section->is_array() && !section->empty() && section->front().is_object()) {
            model = section->front();
        }
    }
    // The checksum goes into the copy, so the document stays unchanged while a different checksum
    // changes the text that is hashed.
    if (params.Checksum_exist(0)) {
        model["Checksum"] = params.Checksum_get(0);
    }
    CoreAgentCache::CacheKey key;
    key.m_runtime_agent = agent;
    key.m_device_name = device;
    key.m_device_mask = device_mask;
    // Two sections that differ only in member order, such as {"a":1,"b":2} and {"b":2,"a":1}, give
    // the same text and so the same hash. std::hash promises equal values only within one run of
    // the program, so the key must not be stored for a later run. dump() raises when a string is
    // not valid UTF-8.
    key.m_hash = std::hash<std::string>{}(model.dump());  // compact, members in key order, UTF-8 kept
    return key;
}

std::shared_ptr<RuntimeAgentIf> CoreProcessorHelper::runtimeAgentAcquire(CoreAgentCache& cache, CoreAgentCache::job_id_t job,
                                                                         const CoreAgentCache::CacheKey& key,
                                                                         const ModelParamsReadAccess& params)
{
    KZ_TRACE_SCOPE(CoreProcessorHelper, KZTrace::lvlBasic, "CoreProcessorHelper::runtimeAgentAcquire");
    const double timeout_ms = params.DeviceTimeout_ms_get(0);
    std::filesystem::path model_path = params.ModelPath_get(0);
    // With base path /opt/app, "models/a.json" becomes "/opt/app/models/a.json", while
    // "/data/a.json" is used as it stands.
    if (!model_path.has_root_directory()) {
        model_path = std::filesystem::path(BasePath::get()) / model_path;
    }
    // Wake-up threshold 0: the planner looks at every request at once.
    auto agent = cache.agentAcquire(job, key, params.documentGet(), model_path.string(), timeout_ms, 0);
    // A null agent becomes an ERR_TIMEOUT error that names the key's parts and the time allowed.
    if (!agent) {
        std::ostringstream message;
        message << "Fail to acquire runtime agent for model '" << model_path << "' (agent type = "
                << key.m_runtime_agent << ", device type = " << key.m_device_name
                << ", device mask = " << key.m_device_mask << ", timeout, ms = " << timeout_ms << ")";
        KZ_ERROR_ADD(ERROR, ERR_TIMEOUT, message.str());
    }
    return agent;
}

bool CoreProcessorHelper::runtimeAgentRelease(CoreAgentCache& cache, const CoreAgentCache::CacheKey& key)
{
    return cache.agentRelease(key, true);
}

std::shared_ptr<Preprocess> CoreProcessorHelper::preprocessorCreateAndConfigure(const ModelParamsReadAccess& params)
{
    KZ_TRACE_SCOPE(CoreProcessorHelper, KZTrace::lvlBasic, "CoreProcessorHelper::preprocessorCreateAndConfigure");
    return std::make_shared<Preprocess>(params);
}

std::shared_ptr<Postprocess> CoreProcessorHelper::postprocessorCreateAndConfigure(const ModelParamsReadAccess& params)
{
    KZ_TRACE_SCOPE(CoreProcessorHelper, KZTrace::lvlBasic, "CoreProcessorHelper::postprocessorCreateAndConfigure");
    // A null result would pass through here as an empty pointer; postprocessorGet reports it as
    // ERR_NOT_INITIALIZED.
    return std::shared_ptr<Postprocess>(Postprocess::createPostprocess(params));
}

std::string CoreProcessorHelper::modelNameDeduce(const ModelParamsReadAccess& params)
{
    try {
        if (params.CloudModelName_exist(0)) {
            const std::string cloud_name = params.CloudModelName_get(0);
            if (!cloud_name.empty()) {
                return cloud_name;
            }
        }
        // Reached when the cloud name is absent or empty. stem() drops the directory and the last
        // extension only: "/data/net.v2.json" gives "net.v2". With no usable path the name is
        // empty.
        if (params.ModelPath_exist(0)) {
            const std::string path = params.ModelPath_get(0);
            if (!path.empty()) {
                return std::filesystem::path(path).stem().string();
            }
        }
    } catch (...) {
        // A name for a message must never raise.
    }
    return std::string();
}

json CoreProcessorHelper::errorCreate(const std::string& message, const ModelParamsReadAccess* params)
{
    std::string text = message;
    if (params != nullptr) {
        // Puts the model's name on a line of its own without doubling a newline the message
        // already ends with: "Timeout" becomes "Timeout", a newline, then "When running model
        // 'net'".
        if (text.empty() || text.back() != '\n') {
            text += '\n';
        }
        text += "When running model '" + modelNameDeduce(*params) + "'";
    }
    // Error texts may quote raw input (a frame that is not UTF-8, a Latin-1
    // file name): a client decodes the message as UTF-8 text, so bytes that
    // are not UTF-8 are replaced here, where every error result is made.
    return json{{"success", false}, {"msg", utf8Repaired(text)}};
}

std::string CoreProcessorHelper::currentErrorText()
{
    // Rethrows the exception being handled to learn its type, so this must be called from within a
    // catch block; with no exception in flight, a bare throw ends the process.
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

void CoreProcessorHelper::timingDataEmbed(const json& timing, json& result)
{
    // An empty array gains an object that holds the timing, and an array that starts with an
    // object gets it in that first object only. A plain object takes it directly, replacing an
    // earlier value under the tag. Other results, such as [1, 2] or a bare number, have no place
    // for it and stay unchanged.
    if (result.is_array()) {
        if (result.empty()) {
            result.push_back(json{{TAG_TIMING, timing}});
        } else if (result.front().is_object()) {
            result.front()[TAG_TIMING] = timing;
        }
    } else if (result.is_object()) {
        result[TAG_TIMING] = timing;
    }
}

}  // namespace KZ
