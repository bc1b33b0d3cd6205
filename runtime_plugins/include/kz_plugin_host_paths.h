#pragma once
// Fixed paths of the host that plug-ins read (the device tree, vendor library
// files, /dev). Every such path goes through hostPath, so that a test can lay
// out a host of its own: with KZ_PLUGIN_SYSROOT set to a directory, the paths
// are read under it.

#include <string>

namespace KZ {

// absolute_path as it is, or under the directory KZ_PLUGIN_SYSROOT names.
std::string hostPath(const std::string& absolute_path);

}  // namespace KZ
