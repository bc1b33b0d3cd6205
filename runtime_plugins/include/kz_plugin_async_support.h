#pragma once
// The plug-in support framework: what a vendor runtime of a framework plug-in
// builds on. A vendor runtime derives from KZ::AsyncRuntimeBase (device
// discovery, status, one KZ::DeviceHandlerBase per device), and the plug-in
// is built with kz_add_async_runtime_plugin, which compiles the entry points
// for its runtime class.

#include <cstdint>

#include "runtime_plugins/include/kz_async_runtime_agent.h"
#include "runtime_plugins/include/kz_async_runtime_base.h"
#include "runtime_plugins/include/kz_async_task.h"
#include "runtime_plugins/include/kz_device_handler_base.h"
#include "runtime_plugins/include/kz_lru_cache.h"
#include "runtime_plugins/include/kz_plugin_host_paths.h"
#include "runtime_plugins/include/kz_plugin_runtime_singleton.h"
#include "runtime_plugins/include/kz_plugin_threads.h"
#include "runtime_plugins/include/kz_semaphore.h"
#include "runtime_plugins/include/kz_vendor_library_use.h"

namespace KZ {

// Traits every framework plug-in adds to its device types: asynchronous
// agents (bit 2), and devices it arbitrates itself (bits 0 and 1).
constexpr uint64_t FRAMEWORK_TRAITS = 7;

}  // namespace KZ
