// The entry points of a framework plug-in, compiled once per plug-in for its
// vendor runtime class: kz_add_async_runtime_plugin defines
// KZ_PLUGIN_RUNTIME_HEADER (the header, as an include path from the
// repository root, in quotes) and KZ_PLUGIN_RUNTIME_CLASS (the class).

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime_plugins/include/kz_plugin_async_support.h"
#include "runtime_plugins/include/kz_plugin_entry_points.h"

#include KZ_PLUGIN_RUNTIME_HEADER

namespace {

using PluginRuntime = KZ_PLUGIN_RUNTIME_CLASS;

std::shared_ptr<PluginRuntime> runtime()
{
    return KZ::asyncRuntimeInstanceImpl<PluginRuntime>(false);
}

// Compact JSON, UTF-8 unescaped; bytes of a device's text that are no valid
// UTF-8 become U+FFFD rather than failing the whole status.
char* jsonText(const KZ::json& value)
{
    const std::string text = value.dump(-1, ' ', false, KZ::json::error_handler_t::replace);
    char* copy = ::strdup(text.c_str());
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    return copy;
}

}  // namespace

KZ_PLUGIN_ENTRY_POINT KZ::RuntimeAgentIf* createRuntimeAgent(const char* model_path)
{
    return runtime()->asyncAgentInstanceCreate(model_path);
}

KZ_PLUGIN_ENTRY_POINT void freeRuntimeAgent(KZ::RuntimeAgentIf* agent)
{
    delete agent;
}

KZ_PLUGIN_ENTRY_POINT int getNumberOfSupportedDeviceTypes()
{
    return static_cast<int>(runtime()->getSupportedDeviceTypes().size());
}

KZ_PLUGIN_ENTRY_POINT size_t getSupportedDeviceTypes(KZ::RuntimeDeviceType* types, size_t capacity)
{
    const std::vector<KZ::RuntimeDeviceType> listed = runtime()->getSupportedDeviceTypes();
    const size_t filled = std::min(capacity, listed.size());
    for (size_t i = 0; i < filled; ++i) {
        types[i].m_runtime_agent = listed[i].m_runtime_agent;
        types[i].m_device_name = listed[i].m_device_name;
        types[i].m_device_count = listed[i].m_device_count;
        types[i].m_traits = listed[i].m_traits | KZ::RuntimeDeviceType::Traits(KZ::FRAMEWORK_TRAITS);
    }
    return filled;
}

KZ_PLUGIN_ENTRY_POINT char* getDeviceStatus(const char* device_name)
{
    return jsonText(runtime()->getDeviceStatus(device_name));
}

KZ_PLUGIN_ENTRY_POINT void freeDeviceStatus(void* text)
{
    std::free(text);
}

KZ_PLUGIN_ENTRY_POINT char* deviceCtrl(const char* request_json)
{
    const KZ::json request = KZ::json::parse(request_json, nullptr, true, false);
    return jsonText(runtime()->deviceCtrl(request));
}

KZ_PLUGIN_ENTRY_POINT void cleanupPlugin()
{
    KZ::asyncRuntimeInstanceImpl<PluginRuntime>(true);
    // On one of the plug-in's own threads the reaper may be joining this very
    // thread; the plug-in's unload joins it instead.
    if (!KZ::onPluginThread()) {
        KZ::pluginReapersJoin();
    }
}
