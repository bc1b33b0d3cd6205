#pragma once
// The runtime plug-in host: finds the plug-in libraries beside the binary that
// holds the core's code, loads one version per prefix, binds their entry
// points, lends them the host's lock registry and tracing facility, collects
// the device types they report, and finally cleans them up and unloads them.

#include <list>
#include <map>
#include <string>
#include <vector>

#include "Core/kz_runtime_device_type.h"
#include "Utilities/kz_trace_groups.h"

KZ_TRACE_GROUP_DECLARE(CoreRuntimePlugins);

namespace KZ {

// The host's handle of one plug-in library while it is opened or closed. It
// closes the library on destruction unless the handle was released into the
// list of kept plug-ins or deliberately given up.
class SharedLibraryHandler {
public:
    // Opens the library with immediate binding in local scope; on failure the
    // handle is null and loadError() tells why.
    explicit SharedLibraryHandler(const std::string& path);
    ~SharedLibraryHandler();

    SharedLibraryHandler(const SharedLibraryHandler&) = delete;
    SharedLibraryHandler& operator=(const SharedLibraryHandler&) = delete;
    SharedLibraryHandler(SharedLibraryHandler&& other) noexcept;
    SharedLibraryHandler& operator=(SharedLibraryHandler&&) = delete;

    // Address of an exported symbol, or null.
    void* symbolGet(const char* name) const;

    // Gives the handle to the caller; this object no longer closes it.
    void* release();

    // Closes the library now (nothing when there is no handle).
    void closeLibrary();

    const std::string& loadError() const { return m_load_error; }

    void* m_handle = nullptr;
    std::string m_path;

private:
    std::string m_load_error;
};

// The libraries of the kept plug-ins. Emptying the list, or destroying it,
// cleans each plug-in up, takes its trace groups back and closes it, in the
// order they were loaded. It also holds the plug-ins that wait: those whose
// runtime admits one process and found another process holding it. They
// stay open, report no device type, and are tried again by
// waitingPluginsRetry; emptying the list gives them up (left loaded).
class LoadedPlugins {
public:
    LoadedPlugins() = default;
    ~LoadedPlugins() { clear(); }

    LoadedPlugins(const LoadedPlugins&) = delete;
    LoadedPlugins& operator=(const LoadedPlugins&) = delete;

    // Takes over an open library.
    void keep(SharedLibraryHandler&& library);
    // Takes over an open library whose runtime waits for another process.
    void wait(SharedLibraryHandler&& library);
    void clear();
    // The kept plug-ins (not those that wait).
    size_t size() const { return m_libraries.size(); }
    bool empty() const { return m_libraries.empty(); }
    size_t waitingCount() const { return m_waiting.size(); }

    // Records why the runtime of a plug-in failed to start (a library that
    // opened, whose first call raised), unless a version of its prefix was
    // kept; keeping one drops the record.
    void startFailed(const std::string& path, const std::string& text);
    // Texts of the plug-ins that did not start, by prefix ("deepx_plugin").
    const std::map<std::string, std::string>& startFailures() const { return m_start_failures; }

private:
    friend std::vector<RuntimeDeviceDescriptor> waitingPluginsRetry(LoadedPlugins& plugins);

    std::vector<SharedLibraryHandler> m_libraries;
    std::list<SharedLibraryHandler> m_waiting;  // erased from the middle; handlers cannot be assigned
    std::map<std::string, std::string> m_start_failures;
};

// Loads the plug-ins (unloading those in plugins first), keeps each library
// that loads in plugins and returns the device types they report, in prefix
// order, highest version first, each plug-in's types in its own order. An
// error in listing the plug-in directory raises; so does any other failure
// that escapes a prefix, after the plug-ins kept so far were unloaded.
std::vector<RuntimeDeviceDescriptor> loadPlugins(LoadedPlugins& plugins);

// Tries every plug-in that waits for another process again: one whose
// runtime now starts is kept and its device types returned; one still held
// elsewhere goes on waiting; one that fails otherwise is given up. Not for
// calls at the same time as other calls on plugins.
std::vector<RuntimeDeviceDescriptor> waitingPluginsRetry(LoadedPlugins& plugins);

// Cleans up and closes every library in plugins and empties the list.
void unloadPlugins(LoadedPlugins& plugins);

// enable: lends the host's tracing facility to the library and adds its trace
// groups to the host's registry; otherwise takes both back.
void tracingConfigure(SharedLibraryHandler& library, bool enable);

}  // namespace KZ
