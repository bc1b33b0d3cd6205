#pragma once
// Device types as plug-ins report them and as the host records them, and the
// signatures of the entry points every runtime plug-in exports.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>

namespace KZTrace {
class TracingFacility;
struct TracingFacilityPair;
}  // namespace KZTrace

namespace KZ {

class LockRegistry;
class RuntimeAgentIf;

// The unit in which devices are reported, allocated and locked. A plug-in
// assigns into entries of an array the host allocated; the host copies them
// out and destroys the array, so both sides must share one allocator.
struct RuntimeDeviceType {
    // 64-bit trait set; the bits the core acts on are named below.
    using Traits = std::bitset<64>;

    // Bits 0 and 1: the runtime arbitrates access to its devices itself, so
    // the host takes no cross-process device locks for the type.
    static constexpr size_t TRAIT_SELF_ARBITRATING_BIT0 = 0;
    static constexpr size_t TRAIT_SELF_ARBITRATING_BIT1 = 1;
    // Bit 2: agents of the type work asynchronously.
    static constexpr size_t TRAIT_ASYNCHRONOUS = 2;
    // Bit 15: the built-in simulated device type.
    static constexpr size_t TRAIT_DUMMY = 15;

    std::string m_runtime_agent;
    std::string m_device_name;
    int32_t m_device_count = 0;
    Traits m_traits;

    // True when the runtime arbitrates between processes itself (bit 0 or 1).
    bool selfArbitrating() const
    {
        return m_traits.test(TRAIT_SELF_ARBITRATING_BIT0) || m_traits.test(TRAIT_SELF_ARBITRATING_BIT1);
    }
};

// Entry points of a runtime plug-in, exported with C linkage under these names
// and declared for plug-ins in runtime_plugins/include/kz_plugin_entry_points.h,
// which checks its declarations against these types.
using CreateRuntimeAgentFn = RuntimeAgentIf* (*)(const char* model_path);
using FreeRuntimeAgentFn = void (*)(RuntimeAgentIf* agent);
using GetSupportedDeviceTypesFn = size_t (*)(RuntimeDeviceType* types, size_t capacity);
using GetNumberOfSupportedDeviceTypesFn = int (*)();
using GetDeviceStatusFn = char* (*)(const char* device_name);
using FreeDeviceStatusFn = void (*)(void* text);
using DeviceCtrlFn = char* (*)(const char* request_json);
using CleanupPluginFn = void (*)();
using ManageTracingFacilityFn = KZTrace::TracingFacilityPair (*)(KZTrace::TracingFacility* facility);
using ManageLockRegistryFn = LockRegistry* (*)(LockRegistry* registry);

inline constexpr const char* ENTRY_CREATE_RUNTIME_AGENT = "createRuntimeAgent";
inline constexpr const char* ENTRY_FREE_RUNTIME_AGENT = "freeRuntimeAgent";
inline constexpr const char* ENTRY_GET_SUPPORTED_DEVICE_TYPES = "getSupportedDeviceTypes";
inline constexpr const char* ENTRY_GET_NUMBER_OF_SUPPORTED_DEVICE_TYPES = "getNumberOfSupportedDeviceTypes";
inline constexpr const char* ENTRY_GET_DEVICE_STATUS = "getDeviceStatus";
inline constexpr const char* ENTRY_FREE_DEVICE_STATUS = "freeDeviceStatus";
inline constexpr const char* ENTRY_DEVICE_CTRL = "deviceCtrl";
inline constexpr const char* ENTRY_MANAGE_TRACING_FACILITY = "manageTracingFacility";
inline constexpr const char* ENTRY_MANAGE_LOCK_REGISTRY = "manageLockRegistry";
inline constexpr const char* ENTRY_CLEANUP_PLUGIN = "cleanupPlugin";

// The host's record of one device type: the type as reported plus the entry
// points of the plug-in that reported it (each null when not exported; all
// null for the built-in type).
struct RuntimeDeviceDescriptor : RuntimeDeviceType {
    CreateRuntimeAgentFn m_create_runtime_agent = nullptr;
    FreeRuntimeAgentFn m_free_runtime_agent = nullptr;
    GetDeviceStatusFn m_get_device_status = nullptr;
    FreeDeviceStatusFn m_free_device_status = nullptr;
    DeviceCtrlFn m_device_ctrl = nullptr;
};

}  // namespace KZ
