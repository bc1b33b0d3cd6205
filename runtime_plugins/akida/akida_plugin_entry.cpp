// Entry points of the Akida plug-in. No runtime object stands behind them:
// they report the devices the Akida library lists, grouped by architecture,
// and create and free independent synchronous agents. The plug-in has no
// cleanupPlugin: what it keeps (device counts, driver list, which model each
// device holds) lives until the plug-in is unloaded.

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime_plugins/akida/akida_device_discovery.h"
#include "runtime_plugins/akida/akida_runtime_agent.h"
#include "runtime_plugins/akida/akida_trace.h"
#include "runtime_plugins/include/kz_plugin_entry_points.h"

KZ_TRACE_GROUP_DEFINE(DozorEraroraVezad);

namespace {

const KZTrace::TraceGroupsRegistration registration({KZ_TRACE_GROUP_ENTRY(DozorEraroraVezad)});

// A malloc'ed copy, released by freeDeviceStatus.
char* textCopy(const std::string& text)
{
    char* copy = ::strdup(text.c_str());
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    return copy;
}

}  // namespace

KZ_PLUGIN_ENTRY_POINT KZ::RuntimeAgentIf* createRuntimeAgent(const char* model_path)
{
    if (model_path == nullptr) {
        throw std::invalid_argument("createRuntimeAgent: no model path");
    }
    return new KZ::DozorEraroraVezad(model_path);
}

KZ_PLUGIN_ENTRY_POINT void freeRuntimeAgent(KZ::RuntimeAgentIf* agent)
{
    delete agent;
}

KZ_PLUGIN_ENTRY_POINT int getNumberOfSupportedDeviceTypes()
{
    return static_cast<int>(KZ::get_device_counts().size());
}

KZ_PLUGIN_ENTRY_POINT size_t getSupportedDeviceTypes(KZ::RuntimeDeviceType* types, size_t capacity)
{
    KZ_TRACE_SCOPE(DozorEraroraVezad, KZTrace::lvlBasic, "DozorEraroraVezad::getSupportedDeviceTypes");
    size_t written = 0;
    if (types == nullptr) {
        return written;
    }
    for (const auto& [architecture, count] : KZ::get_device_counts()) {
        if (written >= capacity) {
            break;
        }
        KZ::RuntimeDeviceType& type = types[written++];
        type.m_runtime_agent = "AKIDA";
        type.m_device_name = architecture;
        type.m_device_count = count;
        type.m_traits = KZ::RuntimeDeviceType::Traits(0);
    }
    return written;
}

KZ_PLUGIN_ENTRY_POINT char* getDeviceStatus(const char* device_name)
{
    KZ_TRACE_SCOPE(DozorEraroraVezad, KZTrace::lvlBasic, "DozorEraroraVezad::getDeviceStatus");
    // Compact, UTF-8 as is; bytes of a device's text that are no valid UTF-8
    // become U+FFFD rather than failing the whole status.
    return textCopy(KZ::akidaDeviceStatus(device_name == nullptr ? std::string() : device_name)
                        .dump(-1, ' ', false, KZ::json::error_handler_t::replace));
}

KZ_PLUGIN_ENTRY_POINT void freeDeviceStatus(void* text)
{
    std::free(text);
}

KZ_PLUGIN_ENTRY_POINT char* deviceCtrl(const char* /*request_json*/)
{
    return textCopy("null");
}
