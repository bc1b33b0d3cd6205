#pragma once
// The entry points every runtime plug-in exports, declared once for both
// sides of the boundary. A plug-in includes this header and defines its entry
// points with KZ_PLUGIN_ENTRY_POINT: a definition whose signature differs
// from the declaration below is a compile error ("conflicting declaration of
// C function"), and each declaration is checked here against the
// function-pointer type the host casts the looked-up symbol to. Build a
// plug-in with kz_add_runtime_plugin (cmake/KzRuntimePlugin.cmake), which
// exports exactly these names and nothing else.
//
// deviceCtrl and cleanupPlugin are optional; manageTracingFacility and
// manageLockRegistry come from the plug-in's own copy of the foundation
// utilities.

#include <cstddef>
#include <type_traits>

#include "Core/kz_runtime_agent_if.h"
#include "Core/kz_runtime_device_type.h"
#include "Utilities/kz_lock_registry.h"
#include "Utilities/kz_trace_facility.h"

#define KZ_PLUGIN_ENTRY_POINT extern "C" __attribute__((visibility("default")))

// Creates an agent for the model file; released only through freeRuntimeAgent.
KZ_PLUGIN_ENTRY_POINT KZ::RuntimeAgentIf* createRuntimeAgent(const char* model_path);
KZ_PLUGIN_ENTRY_POINT void freeRuntimeAgent(KZ::RuntimeAgentIf* agent);
// Fills up to capacity entries of an array the host allocated.
KZ_PLUGIN_ENTRY_POINT size_t getSupportedDeviceTypes(KZ::RuntimeDeviceType* types, size_t capacity);
KZ_PLUGIN_ENTRY_POINT int getNumberOfSupportedDeviceTypes();
// JSON text released only through freeDeviceStatus.
KZ_PLUGIN_ENTRY_POINT char* getDeviceStatus(const char* device_name);
KZ_PLUGIN_ENTRY_POINT void freeDeviceStatus(void* text);
// JSON text released only through freeDeviceStatus.
KZ_PLUGIN_ENTRY_POINT char* deviceCtrl(const char* request_json);
KZ_PLUGIN_ENTRY_POINT void cleanupPlugin();

namespace KZ::plugin_boundary_check {
template <typename Declared, typename HostType>
inline constexpr bool matches = std::is_same_v<Declared, HostType>;

static_assert(matches<decltype(&::createRuntimeAgent), CreateRuntimeAgentFn>);
static_assert(matches<decltype(&::freeRuntimeAgent), FreeRuntimeAgentFn>);
static_assert(matches<decltype(&::getSupportedDeviceTypes), GetSupportedDeviceTypesFn>);
static_assert(matches<decltype(&::getNumberOfSupportedDeviceTypes), GetNumberOfSupportedDeviceTypesFn>);
static_assert(matches<decltype(&::getDeviceStatus), GetDeviceStatusFn>);
static_assert(matches<decltype(&::freeDeviceStatus), FreeDeviceStatusFn>);
static_assert(matches<decltype(&::deviceCtrl), DeviceCtrlFn>);
static_assert(matches<decltype(&::cleanupPlugin), CleanupPluginFn>);
static_assert(matches<decltype(&::manageTracingFacility), ManageTracingFacilityFn>);
static_assert(matches<decltype(&::manageLockRegistry), ManageLockRegistryFn>);
}  // namespace KZ::plugin_boundary_check
