#pragma once
// The lock that keeps a vendor runtime admitting only one process to one
// process at a time: an exclusive flock on "/dev/shm/kz_<name>", where name
// is the plug-in file's stem without a "--<version>" tail, so every version
// of a plug-in shares it. The kernel drops the lock when the holder ends,
// also by a signal, and any thread of the holder may release it. A child
// forked from the holder does not hold it: its copy of the descriptor is
// closed at the fork (kz_lock_descriptor.h), and a runtime the child starts
// tries the lock afresh. The lock file is one of the process's locks in the
// host's registry (kz_lock_registry.h): the same file as another lock of the
// process under another name (a device mutex, say) is refused.

#include <memory>
#include <string>

namespace KZ {

class file_shared_mutex;

class PluginProcessLock {
public:
    // Tries the lock once, without waiting. Raises CRITICAL id 8 "Inference
    // runtime <stem> does not support multi-process access" when another
    // process holds it.
    explicit PluginProcessLock(const std::string& plugin_stem);
    ~PluginProcessLock();
    PluginProcessLock(const PluginProcessLock&) = delete;
    PluginProcessLock& operator=(const PluginProcessLock&) = delete;

    // "kz_" + the stem less a "--<version>" tail.
    static std::string lockName(const std::string& plugin_stem);
    static std::string lockPath(const std::string& plugin_stem);

private:
    std::unique_ptr<file_shared_mutex> m_file_lock;
};

}  // namespace KZ
