#include "Core/kz_plugin_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <utility>

#include "Core/kz_plugin_catalog.h"
#include "Utilities/kz_file_logger.h"
#include "Utilities/kz_lock_registry.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

using KZTrace::TracingFacility;

// One line of the loader's log.
void pluginLog(const std::string& text)
{
    FileLogger::get_FileLogger()._log("%s\n", text.c_str());
}

// The entry points of one plug-in library, each null when not exported.
struct PluginEntryPoints {
    CreateRuntimeAgentFn create_runtime_agent = nullptr;
    FreeRuntimeAgentFn free_runtime_agent = nullptr;
    GetSupportedDeviceTypesFn get_supported_device_types = nullptr;
    GetNumberOfSupportedDeviceTypesFn get_number_of_supported_device_types = nullptr;
    GetDeviceStatusFn get_device_status = nullptr;
    FreeDeviceStatusFn free_device_status = nullptr;
    DeviceCtrlFn device_ctrl = nullptr;
};

// Looks an entry point up; a missing one is logged unless it is optional.
template <typename Fn>
Fn entryPointBind(const SharedLibraryHandler& library, const char* name, bool optional)
{
    void* address = library.symbolGet(name);
    if (address == nullptr && !optional) {
        pluginLog(std::string("Failed to load function '") + name + "' from plugin '" + library.m_path + "'");
    }
    return reinterpret_cast<Fn>(address);
}

PluginEntryPoints entryPointsBind(const SharedLibraryHandler& library)
{
    PluginEntryPoints entries;
    entries.create_runtime_agent = entryPointBind<CreateRuntimeAgentFn>(library, ENTRY_CREATE_RUNTIME_AGENT, false);
    entries.free_runtime_agent = entryPointBind<FreeRuntimeAgentFn>(library, ENTRY_FREE_RUNTIME_AGENT, false);
    entries.get_supported_device_types =
        entryPointBind<GetSupportedDeviceTypesFn>(library, ENTRY_GET_SUPPORTED_DEVICE_TYPES, false);
    entries.get_number_of_supported_device_types =
        entryPointBind<GetNumberOfSupportedDeviceTypesFn>(library, ENTRY_GET_NUMBER_OF_SUPPORTED_DEVICE_TYPES, false);
    entries.get_device_status = entryPointBind<GetDeviceStatusFn>(library, ENTRY_GET_DEVICE_STATUS, false);
    entries.free_device_status = entryPointBind<FreeDeviceStatusFn>(library, ENTRY_FREE_DEVICE_STATUS, false);
    entries.device_ctrl = entryPointBind<DeviceCtrlFn>(library, ENTRY_DEVICE_CTRL, true);
    return entries;
}

// Asks the plug-in for its device types and pairs each with its entry points.
// The plug-in's first call may start its runtime, which may throw.
std::vector<RuntimeDeviceDescriptor> deviceTypesCollect(const SharedLibraryHandler& library,
                                                        const PluginEntryPoints& entries)
{
    const int count = entries.get_number_of_supported_device_types();
    // A negative count fails here, as an impossible array size.
    std::vector<RuntimeDeviceType> types(static_cast<size_t>(count));
    if (types.empty()) {
        pluginLog("Runtime is installed on the system, but no devices were found for plugin " + library.m_path);
    }
    entries.get_supported_device_types(types.empty() ? nullptr : types.data(), types.size());

    std::vector<RuntimeDeviceDescriptor> descriptors;
    descriptors.reserve(types.size());
    for (RuntimeDeviceType& type : types) {
        RuntimeDeviceDescriptor descriptor;
        static_cast<RuntimeDeviceType&>(descriptor) = std::move(type);
        descriptor.m_create_runtime_agent = entries.create_runtime_agent;
        descriptor.m_free_runtime_agent = entries.free_runtime_agent;
        descriptor.m_get_device_status = entries.get_device_status;
        descriptor.m_free_device_status = entries.free_device_status;
        descriptor.m_device_ctrl = entries.device_ctrl;
        descriptors.push_back(std::move(descriptor));
    }
    return descriptors;
}

// The plug-in's locks enter the host's lock registry, so that none of them is
// one file with a lock of the host's or of another plug-in under another name
// (kz_lock_registry.h). Lent before the plug-in's first call, which may take
// its lock, and never taken back: the host's registry outlives the plug-ins.
void lockRegistryLend(const SharedLibraryHandler& library)
{
    const auto manage = reinterpret_cast<ManageLockRegistryFn>(library.symbolGet(ENTRY_MANAGE_LOCK_REGISTRY));
    if (manage != nullptr) {
        manage(::manageLockRegistry(nullptr));
    }
}

enum class PluginStart {
    Kept,     // moved into the kept plug-ins
    Waiting,  // another process holds its one-process lock; the library is left open
    Failed,   // given up (left loaded)
};

// The text a runtime that admits one process raises while another holds it.
bool heldByAnotherProcess(const std::string& error)
{
    return error.find("does not support multi-process access") != std::string::npos;
}

// Starts an open plug-in library: binds its entry points, lends it tracing
// and collects its device types (its first call may start its runtime, which
// may throw).
PluginStart pluginStart(SharedLibraryHandler& library, LoadedPlugins& plugins,
                        std::vector<RuntimeDeviceDescriptor>& descriptors)
{
    const std::string path = library.m_path;
    try {
        const PluginEntryPoints entries = entryPointsBind(library);
        if (entries.get_supported_device_types == nullptr || entries.get_number_of_supported_device_types == nullptr) {
            // Kept, but it can report no device type and gets no tracing.
            plugins.keep(std::move(library));
            return PluginStart::Kept;
        }

        tracingConfigure(library, true);
        std::vector<RuntimeDeviceDescriptor> types = deviceTypesCollect(library, entries);
        plugins.keep(std::move(library));
        descriptors.insert(descriptors.end(), std::make_move_iterator(types.begin()),
                           std::make_move_iterator(types.end()));
        return PluginStart::Kept;
    } catch (const std::exception& error) {
        tracingConfigure(library, false);
        pluginLog("Failed to load plugin " + path);
        pluginLog(error.what());
        if (heldByAnotherProcess(error.what())) {
            // Its runtime refused at once and started nothing: tried again later.
            pluginLog("Plugin " + path + " is tried again when its device types are asked for");
            return PluginStart::Waiting;
        }
        // Told where the user looks (the system information), not only in
        // the log: a lock file someone else put in its way, say.
        plugins.startFailed(path, "Plugin " + path + " did not start: " + error.what());
        // A runtime that failed half-way may have left threads or handlers in
        // the library; closing it under them could crash the process, so it
        // stays loaded for the rest of the process.
        library.release();
        return PluginStart::Failed;
    } catch (...) {
        // Escapes to loadPlugins, which unloads everything; this library is
        // closed on the way out, so its trace groups must leave first.
        tracingConfigure(library, false);
        throw;
    }
}

// Tries one plug-in file: kept (in plugins, its device types appended to
// descriptors), waiting (in plugins' waiting list) or failed.
PluginStart pluginLoad(const std::string& path, LoadedPlugins& plugins,
                       std::vector<RuntimeDeviceDescriptor>& descriptors)
{
    KZ_TRACE_SCOPE_PRINTF(CoreRuntimePlugins, KZTrace::lvlBasic, "CoreRuntimePlugins::loadPlugin", "%s", path.c_str());
    if (path.find("hailo") != std::string::npos) {
        ::setenv("HAILORT_CONSOLE_LOGGER_LEVEL", "critical", 1);
    }

    SharedLibraryHandler library(path);
    if (library.m_handle == nullptr) {
        pluginLog("Failed to load plugin library '" + path + "'; dlerror: '" + library.loadError() + "'");
        return PluginStart::Failed;
    }
    lockRegistryLend(library);
    const PluginStart started = pluginStart(library, plugins, descriptors);
    if (started == PluginStart::Waiting) {
        plugins.wait(std::move(library));
    }
    return started;
}

// One record listing the versions of a prefix in the order they are tried.
void loadOrderTrace(const std::string& prefix, const std::vector<PluginCandidate>& candidates)
{
    std::string text = "plugin prefix='" + prefix + "' versions=" + std::to_string(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        text += " | [" + std::to_string(i) + "] version='" + candidates[i].version + "' path='" +
                candidates[i].path + "'";
    }
    KZ_TRACE_POINT_PRINTF(CoreRuntimePlugins, KZTrace::lvlFull, "CoreRuntimePlugins::PluginLoadOrder", "%s",
                          text.c_str());
}

// "  <name padded to 32> = <level>" lines of the groups that trace at all.
std::string enabledGroupLines(const std::vector<KZTrace::TraceGroupsRegistry::Group>& groups)
{
    std::string lines;
    for (const KZTrace::TraceGroupsRegistry::Group& group : groups) {
        const uint32_t level = group.level->load(std::memory_order_relaxed);
        if (level == KZTrace::lvlNone) {
            continue;
        }
        char line[256];
        std::snprintf(line, sizeof(line), "  %-32s = %s\n", group.name, KZTrace::levelName(level));
        lines += line;
    }
    return lines;
}

// Waits until the host's trace writer has written every record posted so far:
// records posted by a plug-in point at texts in the plug-in's memory, which
// go when the library is closed.
void traceDrain()
{
    if (TracingFacility* facility = KZTrace::effectiveFacility()) {
        facility->flushAndWait();
    }
}

}  // namespace

SharedLibraryHandler::SharedLibraryHandler(const std::string& path) : m_path(path)
{
    KZ_TRACE_SCOPE_PRINTF(CoreRuntimePlugins, KZTrace::lvlDetailed,
                          "CoreRuntimePlugins::SharedLibraryHandler::constructor", "%s", path.c_str());
    m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* error = ::dlerror();
        m_load_error = error != nullptr ? error : "";
    }
}

SharedLibraryHandler::SharedLibraryHandler(SharedLibraryHandler&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)),
      m_path(std::move(other.m_path)),
      m_load_error(std::move(other.m_load_error))
{
}

SharedLibraryHandler::~SharedLibraryHandler()
{
    closeLibrary();
}

void* SharedLibraryHandler::symbolGet(const char* name) const
{
    return m_handle != nullptr ? ::dlsym(m_handle, name) : nullptr;
}

void* SharedLibraryHandler::release()
{
    return std::exchange(m_handle, nullptr);
}

void SharedLibraryHandler::closeLibrary()
{
    if (m_handle != nullptr) {
        KZ_TRACE_SCOPE(CoreRuntimePlugins, KZTrace::lvlDetailed,
                       "CoreRuntimePlugins::SharedLibraryHandler::closeLibrary");
        // Also what the library traced while cleaning up must be written
        // before its texts go.
        traceDrain();
        ::dlclose(std::exchange(m_handle, nullptr));
    }
}

std::vector<RuntimeDeviceDescriptor> loadPlugins(LoadedPlugins& plugins)
{
    plugins.clear();

    const PluginCatalog catalog = pluginCatalogBuild(pluginDirectoryGet());
    if (__kz_trace_CoreRuntimePlugins.load(std::memory_order_relaxed) >= KZTrace::lvlFull) {
        for (const auto& [prefix, candidates] : catalog) {
            loadOrderTrace(prefix, candidates);
        }
    }
    const std::optional<std::string> allowed = pluginsAllowedGet();

    std::vector<RuntimeDeviceDescriptor> descriptors;
    try {
        for (const auto& [prefix, candidates] : catalog) {
            if (!pluginPrefixAllowed(prefix, allowed)) {
                // Recorded whatever the group's level: a filtered-out plug-in
                // is a common reason for a missing device.
                if (TracingFacility* facility = KZTrace::effectiveFacility()) {
                    facility->tracePrintfDo(TracingFacility::Point,
                                            "Skipping plugin as it is not allowed by KZ_PLUGINS_ALLOWED:",
                                            KZTrace::lvlDetailed, "%s", prefix.c_str());
                }
                continue;
            }
            // Several versions of a TensorFlow Lite delegate may serve at once.
            const bool keep_every_version = prefix.find("tflite") != std::string::npos;
            for (const PluginCandidate& candidate : candidates) {
                // A version that waits for another process stands for its
                // prefix: the others would find the same lock held.
                const PluginStart started = pluginLoad(candidate.path, plugins, descriptors);
                if (started == PluginStart::Waiting || (started == PluginStart::Kept && !keep_every_version)) {
                    break;
                }
            }
        }
    } catch (...) {
        plugins.clear();
        throw;
    }
    return descriptors;
}

std::vector<RuntimeDeviceDescriptor> waitingPluginsRetry(LoadedPlugins& plugins)
{
    std::vector<RuntimeDeviceDescriptor> descriptors;
    std::list<SharedLibraryHandler>& waiting = plugins.m_waiting;
    for (auto entry = waiting.begin(); entry != waiting.end();) {
        const std::string path = entry->m_path;
        KZ_TRACE_SCOPE_PRINTF(CoreRuntimePlugins, KZTrace::lvlBasic, "CoreRuntimePlugins::retryPlugin", "%s",
                              path.c_str());
        const PluginStart started = pluginStart(*entry, plugins, descriptors);
        if (started == PluginStart::Waiting) {
            ++entry;
            continue;
        }
        if (started == PluginStart::Kept) {
            pluginLog("Plugin " + path + " loaded after the other process let it go");
        }
        entry = waiting.erase(entry);
    }
    return descriptors;
}

void unloadPlugins(LoadedPlugins& plugins)
{
    plugins.clear();
}

namespace {

std::string prefixOfPath(const std::string& path)
{
    return pluginStemSplit(std::filesystem::path(path).stem().string()).first;
}

}  // namespace

void LoadedPlugins::keep(SharedLibraryHandler&& library)
{
    m_start_failures.erase(prefixOfPath(library.m_path));
    m_libraries.push_back(std::move(library));
}

void LoadedPlugins::startFailed(const std::string& path, const std::string& text)
{
    const std::string prefix = prefixOfPath(path);
    const bool kept = std::any_of(m_libraries.begin(), m_libraries.end(), [&](const SharedLibraryHandler& library) {
        return prefixOfPath(library.m_path) == prefix;
    });
    if (!kept) {
        m_start_failures.emplace(prefix, text);  // the first failure of the prefix (its highest version) stays
    }
}

void LoadedPlugins::wait(SharedLibraryHandler&& library)
{
    m_waiting.push_back(std::move(library));
}

void LoadedPlugins::clear()
{
    for (SharedLibraryHandler& library : m_waiting) {
        library.release();  // as any plug-in that did not start: left loaded
    }
    m_waiting.clear();
    m_start_failures.clear();
    if (m_libraries.empty()) {
        return;
    }
    KZ_TRACE_SCOPE(CoreRuntimePlugins, KZTrace::lvlBasic, "CoreRuntimePlugins::unloadPlugins");
    traceDrain();
    for (SharedLibraryHandler& library : m_libraries) {
        if (auto cleanup = reinterpret_cast<CleanupPluginFn>(library.symbolGet(ENTRY_CLEANUP_PLUGIN))) {
            try {
                cleanup();
            } catch (const std::exception& error) {
                pluginLog("Failed to clean up plugin: " + std::string(error.what()));
            } catch (...) {
                pluginLog("Failed to clean up plugin: unknown exception");
            }
        }
        tracingConfigure(library, false);
        library.closeLibrary();
    }
    m_libraries.clear();
}

void tracingConfigure(SharedLibraryHandler& library, bool enable)
{
    KZ_TRACE_SCOPE(CoreRuntimePlugins, KZTrace::lvlDetailed, "CoreRuntimePlugins::tracingConfigure");
    const auto manage = reinterpret_cast<ManageTracingFacilityFn>(library.symbolGet(ENTRY_MANAGE_TRACING_FACILITY));
    if (manage == nullptr) {
        return;
    }
    TracingFacility* host = ::manageTracingFacility(nullptr).first;
    TracingFacility* previous = nullptr;
    if (enable) {
        previous = manage(host).first;
    } else {
        manage(KZTrace::facilityRemoveToken());
        previous = manage(KZTrace::facilityRemoveToken()).first;  // the plug-in's own facility
    }
    if (previous == host || previous == nullptr || host == nullptr) {
        return;
    }

    if (!enable) {
        host->groups().removeGroupsOf(previous->groups());
        return;
    }
    const std::string lines = enabledGroupLines(host->groups().addGroupsOf(previous->groups()));
    if (!lines.empty()) {
        const std::string stem = std::filesystem::path(library.m_path).stem().string();
        host->tracePrintfDo(TracingFacility::Point, "Loading plugins", KZTrace::lvlDetailed,
                            "\n\nEnabled trace groups from plugin '%s':\n%s", stem.c_str(), lines.c_str());
    }
}

}  // namespace KZ
