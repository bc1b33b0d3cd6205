#pragma once
// A runtime plug-in built beside the test executable, loaded for the
// object's lifetime with its entry points, and the agents it makes.

#include <dlfcn.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "Core/kz_plugin_catalog.h"
#include "Core/kz_runtime_agent_if.h"
#include "Core/kz_runtime_device_type.h"

namespace kztest {

class LoadedPlugin {
public:
    explicit LoadedPlugin(const std::string& file_name)
    {
        const std::string path = KZ::pluginDirectoryGet() + "/" + file_name;
        m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr) {
            throw std::runtime_error(std::string("cannot load the plug-in: ") + ::dlerror());
        }
        bind(create, KZ::ENTRY_CREATE_RUNTIME_AGENT);
        bind(free, KZ::ENTRY_FREE_RUNTIME_AGENT);
        bind(types, KZ::ENTRY_GET_SUPPORTED_DEVICE_TYPES);
        bind(count, KZ::ENTRY_GET_NUMBER_OF_SUPPORTED_DEVICE_TYPES);
        bind(status, KZ::ENTRY_GET_DEVICE_STATUS);
        bind(status_free, KZ::ENTRY_FREE_DEVICE_STATUS);
        bind(control, KZ::ENTRY_DEVICE_CTRL);
        cleanup = reinterpret_cast<KZ::CleanupPluginFn>(::dlsym(m_handle, KZ::ENTRY_CLEANUP_PLUGIN));
    }
    ~LoadedPlugin() { ::dlclose(m_handle); }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    // The text an entry point returned, released through the plug-in.
    std::string text(char* returned) const
    {
        const std::string copy = returned == nullptr ? std::string("<null>") : std::string(returned);
        status_free(returned);
        return copy;
    }

    KZ::CreateRuntimeAgentFn create = nullptr;
    KZ::FreeRuntimeAgentFn free = nullptr;
    KZ::GetSupportedDeviceTypesFn types = nullptr;
    KZ::GetNumberOfSupportedDeviceTypesFn count = nullptr;
    KZ::GetDeviceStatusFn status = nullptr;
    KZ::FreeDeviceStatusFn status_free = nullptr;
    KZ::DeviceCtrlFn control = nullptr;
    KZ::CleanupPluginFn cleanup = nullptr;

private:
    template <typename Fn>
    void bind(Fn& target, const char* name)
    {
        target = reinterpret_cast<Fn>(::dlsym(m_handle, name));
        if (target == nullptr) {
            throw std::runtime_error(std::string("missing entry point ") + name);
        }
    }
    void* m_handle = nullptr;
};

// An agent of a plug-in, freed through it.
struct AgentDeleter {
    const LoadedPlugin* plugin;
    void operator()(KZ::RuntimeAgentIf* agent) const { plugin->free(agent); }
};
using AgentPtr = std::unique_ptr<KZ::RuntimeAgentIf, AgentDeleter>;

inline AgentPtr agentCreate(const LoadedPlugin& plugin, const std::string& model_path)
{
    return AgentPtr(plugin.create(model_path.c_str()), AgentDeleter{&plugin});
}

// The message line of a system error text (its second line).
inline std::string messageOf(const std::string& text)
{
    const size_t first = text.find('\n');
    if (first == std::string::npos) {
        return text;
    }
    const size_t second = text.find('\n', first + 1);
    return text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace kztest
