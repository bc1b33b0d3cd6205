/*
 * Prefixes a host path with the directory in KZ_PLUGIN_SYSROOT, read from the environment on each
 * call.
 */
#include "runtime_plugins/include/kz_plugin_host_paths.h"

#include <cstdlib>

namespace KZ {

std::string hostPath(const std::string& absolute_path)
{
    const char* sysroot = std::getenv("KZ_PLUGIN_SYSROOT");
    if (sysroot == nullptr || sysroot[0] == '\0') {
        return absolute_path;
    }
    std::string root(sysroot);
    // With "/tmp/h//" and "/dev/x" the result is "/tmp/h/dev/x"; a root of "/" shrinks to nothing.
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    if (!absolute_path.empty() && absolute_path.front() != '/') {
        root += '/';
    }
    return root + absolute_path;
}

}  // namespace KZ
