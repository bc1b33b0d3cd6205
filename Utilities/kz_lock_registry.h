#pragma once
// The files this process holds as locks, and under which names. Two names the
// engine treats as two locks must be two files: another user may make one
// file appear under two lock names (a hard link made first, a rename at the
// moment the engine opens one of them), and a process that opened both would
// wait on its own hold for good. So every lock file the engine opens is
// entered here by its file (device and inode) and its name, and refused when
// another lock of this process has the same file open under another name.
// Only the engine's own locks are entered, for as long as their descriptors
// are open (kz_lock_descriptor.h): no name a descriptor shows now, and no
// descriptor the host program owns, is ever looked at.
//
// One registry serves the process. Every module carries its own copy of these
// utilities (the core, and each plug-in, loaded locally with hidden symbols),
// so the host lends its registry to each plug-in it loads, before the
// plug-in's first call, through the entry point manageLockRegistry; a module
// lent none uses its own. The calls are virtual, so a lent registry runs its
// own module's code on its own data.
//
// A forked child closes every lock descriptor it inherited: its registries
// start empty there (kz_fork_guard).

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace KZ {

class LockRegistry {
public:
    // Enters the lock named path with the file (device, inode) open. Empty
    // when entered (ticket then names the entry); else the path of another
    // lock of this process that has the same file open under another name,
    // and nothing is entered. The same name entered again is the same lock.
    virtual std::string enter(dev_t device, ino_t inode, const std::string& path, uint64_t& ticket) = 0;
    // Forgets an entry; a ticket it does not know (entered before a fork) is ignored.
    virtual void leave(uint64_t ticket) noexcept = 0;

protected:
    ~LockRegistry() = default;
};

// The registry this module's locks enter: the host's when it lent one, else the module's own.
LockRegistry& lockRegistry();

namespace detail {
// Fork handlers of the module's own registry (see kz_fork_guard).
void lockRegistryForkPrepare();
void lockRegistryForkParent();
void lockRegistryForkChild();
}  // namespace detail

}  // namespace KZ

// The module's exported entry:
//   null       -> the registry the module's locks enter now
//   a registry -> its locks enter that one from now on (the module's own,
//                 passed back, ends a loan); returns the one used before
extern "C" __attribute__((visibility("default"))) KZ::LockRegistry* manageLockRegistry(KZ::LockRegistry* registry);
