#pragma once
// The core system's registry of device types and devices: the device types the
// runtime plug-ins report plus the built-in simulated type, one named
// inter-process mutex per device, device locks, device control, agent creation
// and the system-information document.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Core/kz_device_mutex_keeper.h"
#include "Core/kz_plugin_host.h"
#include "Core/kz_runtime_device_type.h"
#include "Utilities/kz_interprocess_mutex.h"
#include "Utilities/kz_trace_groups.h"

KZ_TRACE_GROUP_DECLARE(CoreResourceAllocator);

namespace KZ {

using json = nlohmann::json;

// Position of a device type in the allocator's list. Valid when below the
// number of device types; lookups that find nothing yield that number.
struct DeviceTypeIndex {
    uint64_t m_index = 0;

    friend bool operator==(const DeviceTypeIndex& a, const DeviceTypeIndex& b) { return a.m_index == b.m_index; }
    friend bool operator!=(const DeviceTypeIndex& a, const DeviceTypeIndex& b) { return a.m_index != b.m_index; }
    friend bool operator<(const DeviceTypeIndex& a, const DeviceTypeIndex& b) { return a.m_index < b.m_index; }
};

class CoreResourceAllocator {
public:
    // Version reported in the system information.
    static constexpr const char* SOFTWARE_VERSION = "1.4.0";

    // Loads the plug-ins, registers their device types and the built-in DUMMY
    // type (whose traits are dummy_traits plus bit 15) and opens the device
    // mutexes. A failure unloads the plug-ins it had loaded and raises.
    explicit CoreResourceAllocator(RuntimeDeviceType::Traits dummy_traits = RuntimeDeviceType::Traits());
    // Releases the device locks this process still holds (whichever thread took
    // them), then cleans up and unloads the plug-ins.
    ~CoreResourceAllocator();

    CoreResourceAllocator(const CoreResourceAllocator&) = delete;
    CoreResourceAllocator& operator=(const CoreResourceAllocator&) = delete;

    // (Re)builds the device mutex table from the device types.
    void deviceEnumerate();

    bool deviceTypeValid(const DeviceTypeIndex& type) const;
    // First type whose names both match, or whose device name is "DUMMY" and
    // equals device whatever the agent; the number of types when none does.
    DeviceTypeIndex deviceTypeFromName(const std::string& runtime_agent, const std::string& device) const;
    // (device name, runtime agent name); two empty texts for an invalid index.
    std::pair<std::string, std::string> deviceNameFromType(const DeviceTypeIndex& type) const;
    // The type's device mutexes in device-index order; null for an invalid index.
    std::vector<InterprocessMutex>* deviceVectorGet(const DeviceTypeIndex& type);
    // Number of devices of the type; 0 for an invalid index.
    uint64_t deviceCount(const DeviceTypeIndex& type) const;
    // A copy of the type; raises for an invalid index.
    RuntimeDeviceType deviceTypeInfoGet(const DeviceTypeIndex& type) const;

    // A new agent of the type for the model file; raises for an invalid index,
    // when the plug-in makes no agent, and for the dummy agent of path "FAIL".
    std::unique_ptr<RuntimeAgentIf> createRuntimeAgent(const DeviceTypeIndex& type,
                                                       const std::string& model_path) const;

    // Whether the raw model-parameter document names a device type of this host.
    bool modelSupported(const json& document) const;

    // Device types of a plug-in that waited for another process's lock
    // (see LoadedPlugins) join the list, after the others, when a look-up by
    // name finds no type, when a model is not supported, and at systemInfo;
    // at most once a second such a plug-in is tried again. Indices of the
    // types already listed never change.
    static constexpr size_t LATE_TYPE_SLOTS = 16;

    // {"Software Version": ..., "Devices": {"<agent>/<device>": status, ...}}.
    // A plug-in whose status cannot be read or parsed gets {"error": text} as
    // its entry; the others are reported as usual. A plug-in whose runtime
    // did not start (its lock file unusable, say) reports no device type: its
    // entry, {"error": text}, is under its file's prefix ("deepx_plugin").
    // Texts are valid UTF-8.
    json systemInfo();

    // Who holds a device lock: the process (any of its threads may release
    // it; every lock and unlock goes through the device's keeper thread), or
    // the calling thread, for a hold that the same thread ends before it
    // returns (no hand-off to the keeper, so a short per-frame hold costs no
    // more than the mutex itself).
    enum class DeviceHolding { Process, CallingThread };

    // Takes the cross-process locks of the devices in mask, in ascending
    // order, each waiting up to timeout_ms (0: once, negative: no limit). True
    // when all are held or the type arbitrates its devices itself; false when
    // one was busy or timed out, with nothing held. Must be matched by
    // deviceUnlock with the same type, mask and holding: for a process hold
    // on any thread of the process, for a calling-thread hold on that thread.
    bool deviceLock(const DeviceTypeIndex& type, uint64_t mask, double timeout_ms,
                    DeviceHolding holding = DeviceHolding::Process);
    void deviceUnlock(const DeviceTypeIndex& type, uint64_t mask, DeviceHolding holding = DeviceHolding::Process);

    // Passes request["args"] to the device control of the Q3V/TARN1 plug-in
    // and answers {"response": answer}; {"status": "No valid args"} without args.
    json deviceCtrl(const json& request);

private:
    // The status the type's plug-in reports, with all its devices held; the
    // error as {"error": text} when the plug-in cannot give it.
    json pluginStatusGet(const DeviceTypeIndex& type);

    // The type's descriptor; raises "not supported device type" when the
    // index is invalid or the type has no devices.
    const RuntimeDeviceDescriptor& lockableTypeGet(const DeviceTypeIndex& type) const;

    // The number of listed types; entries below it are complete.
    size_t typeCount() const;
    bool modelSupportedNow(const json& document) const;
    // Tries the plug-ins that wait for another process, unless that was done
    // less than a second ago; true when device types were added.
    bool waitingPluginsTry() const;
    // Why plug-ins did not start, by prefix (a copy: retries change it).
    std::map<std::string, std::string> pluginStartFailures() const;

    // The lists grow only by waitingPluginsTry, which look-ups call, hence
    // mutable; growth stays within the capacity reserved at construction,
    // so entries never move, and m_type_count publishes a complete entry.
    mutable LoadedPlugins m_plugin_handles;
    mutable std::vector<RuntimeDeviceDescriptor> m_device_types;
    mutable std::vector<std::vector<InterprocessMutex>> m_device_mutexes;
    // Per device, the keeper through which this process takes and releases
    // it; declared after the mutexes, so they are gone before any mutex is.
    mutable std::vector<std::deque<DeviceMutexKeeper>> m_device_keepers;
    mutable std::atomic<size_t> m_type_count{0};
    // Serialises the retries and the growth of the lists.
    mutable std::mutex m_late_types_mutex;
    mutable std::optional<std::chrono::steady_clock::time_point> m_last_retry;
};

}  // namespace KZ
