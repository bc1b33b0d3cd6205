#pragma once
// The Akida devices present, as the plug-in reports them: device counts per
// architecture name and the status of the devices of one architecture.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace KZ {

// Devices per architecture name, ordered by name. Kept once a device was
// found, for as long as the plug-in is loaded; while none is found every
// call asks the library anew (which raises the refusal in a forked child
// that may not use the library, kz_vendor_library_use.h).
std::map<std::string, int32_t> get_device_counts();

// One object per device of the architecture: "@Index" (position among all
// devices), "Desc", and "SDKVersion" for the device at position 0. An empty
// array for a name no device has. Raises the refusal in a forked child that
// may not use the library.
nlohmann::json akidaDeviceStatus(const std::string& architecture);

}  // namespace KZ
