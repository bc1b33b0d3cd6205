#pragma once
// Names the plug-in gives to what the Akida library reports: device
// architectures (the device types of the plug-in) and tensor element types.

#include <string>

#include "runtime_plugins/akida/standin/akida.h"

namespace KZ::akida_names {

// The architecture name of a hardware version; for a version the table does
// not know, the device's description text.
std::string to_arch_string(const akida::HwVersion& version, const std::string& description);

// "int32", "float32", "uint8", ... in the library's order; "unknown" for any other value.
const char* tensorTypeName(akida::TensorType type);

}  // namespace KZ::akida_names
