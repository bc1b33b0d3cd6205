#pragma once
// A descriptor through which this process holds a lock: a device object, a
// lock file, a claimed trace or log file, a worker directory, a spin lock's
// socket.
//
// A forked child closes it, and never unlocks it: an flock belongs to the
// open file description, which the child shares with its parent, so an
// unlock there would let go of the parent's lock, while a child that kept its
// copy would hold the parent's lock for as long as it lives. The lock object
// that owned it sees closedByFork() there and, when the child takes the lock,
// opens its file afresh.
//
// A lock file's descriptor (adopt) is also entered in the process's lock
// registry (kz_lock_registry.h) for as long as it is open, so that no other
// lock of the process, in this module or another, is the same file under
// another name.
//
// Threads: one object is used as its owner uses it; any number of objects
// on any threads.

#include <sys/stat.h>

#include <memory>
#include <string>

#include "Utilities/kz_regular_file_open.h"

namespace KZ {

class LockDescriptor {
public:
    LockDescriptor();
    ~LockDescriptor();
    LockDescriptor(LockDescriptor&& other) noexcept;
    LockDescriptor& operator=(LockDescriptor&& other) noexcept;
    LockDescriptor(const LockDescriptor&) = delete;
    LockDescriptor& operator=(const LockDescriptor&) = delete;

    // Takes over opened, the descriptor of the file at path (status: its
    // fstat), as the lock of this process named path. When another lock of
    // the process has that file open under another name, closes it, stays
    // empty and returns why: "the same file as <path>, which this process has
    // open already". Otherwise returns empty. What this held before is closed.
    std::string adopt(FileDescriptor opened, const struct stat& status, const std::string& path);
    // Takes over opened, which no other lock can be (a directory, a socket):
    // only closed in a forked child. What this held before is closed.
    void keep(FileDescriptor opened);
    // Closes now.
    void reset() noexcept;

    // The descriptor; -1 when there is none (also once a fork closed it).
    int get() const;
    explicit operator bool() const { return get() >= 0; }
    // True in a forked child whose fork closed this descriptor: a lock held
    // through it was the parent's.
    bool closedByFork() const;
    // Whether the path it was adopted at leads to its file now (the last
    // component not followed): false once the name was removed, renamed or
    // given to another file. True for a kept descriptor.
    bool stillNamed() const;

    struct Node;

private:
    std::unique_ptr<Node> m_node;
};

namespace detail {
// Fork handlers of every lock descriptor of the module (see kz_fork_guard).
void lockDescriptorsForkPrepare();
void lockDescriptorsForkParent();
void lockDescriptorsForkChild();
}  // namespace detail

}  // namespace KZ
