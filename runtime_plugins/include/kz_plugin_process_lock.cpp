/*
 * Derives a lock file path from a plug-in's file stem and owns the lock object on that file while
 * the instance lives.
 */
#include "runtime_plugins/include/kz_plugin_process_lock.h"

#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_file_lock.h"

namespace KZ {

std::string PluginProcessLock::lockName(const std::string& plugin_stem)
{
    // The last "--" counts: "abc--1.2" gives "kz_abc". Without one, rfind returns npos and substr
    // keeps the whole stem.
    const size_t version_mark = plugin_stem.rfind("--");
    return "kz_" + plugin_stem.substr(0, version_mark);
}

std::string PluginProcessLock::lockPath(const std::string& plugin_stem)
{
    return "/dev/shm/" + lockName(plugin_stem);
}

PluginProcessLock::PluginProcessLock(const std::string& plugin_stem)
    : m_file_lock(std::make_unique<file_shared_mutex>(lockPath(plugin_stem)))
{
    if (!m_file_lock->try_lock()) {
        KZ_ERROR_ADD(CRITICAL, ERR_OPERATION_FAILED,
                     "Inference runtime " + plugin_stem + " does not support multi-process access");
    }
}

// Defined here because unique_ptr needs the complete file_shared_mutex to delete it.
PluginProcessLock::~PluginProcessLock() = default;

}  // namespace KZ
