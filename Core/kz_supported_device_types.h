#pragma once
// The reading of a model's "SupportedDeviceTypes" list, shared by the resource
// allocator (which types could run a model) and the processor helper (whether
// a model admits the device it asks for).

#include <string>
#include <tuple>

namespace KZ {

// (agent, device) when an entry of the supported-device list admits them,
// two empty texts otherwise. Entries are separated by ',', ';' or ' ';
// an entry is "agent/device" or "agent", either part may be "*".
std::tuple<std::string, std::string> supportedDeviceTypeMatch(const std::string& agent, const std::string& device,
                                                              const std::string& supported_list);

}  // namespace KZ
