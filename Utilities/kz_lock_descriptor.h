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
// It is opened through open(), with forks held off until it is listed: a fork
// between an open and the listing would give the child an unlisted copy of
// the description, which holds the lock the parent takes through it next.
//
// A lock file's descriptor is also entered in the process's lock registry
// (kz_lock_registry.h, enter) for as long as it is open, so that no other
// lock of the process, in this module or another, is the same file under
// another name.
//
// Threads: one object is used as its owner uses it; any number of objects
// on any threads. open() runs its opener under the lock that the fork
// handlers take (a fork in another thread waits for the opener), never
// under the lock registry's.

#include <sys/stat.h>

#include <functional>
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

    // Closes what this held, then calls opener and keeps the descriptor it
    // returns, listed before any fork can copy it; true when there is one.
    // The opener only opens, creates or binds: it takes no lock of the
    // process (it logs nothing, raises nothing), never forks, never sleeps,
    // and tells a failure by returning no descriptor, leaving errno or its
    // own record of why (errno is kept across the return). A fork in another
    // thread waits until it returns.
    bool open(const std::function<FileDescriptor()>& opener);
    // Enters the open descriptor, the file at path (status: its fstat), as
    // the lock of this process named path. When another lock of the process
    // has that file open under another name, closes it, becomes empty and
    // returns why: "the same file as <path>, which this process has open
    // already". Otherwise returns empty. A descriptor never entered (a
    // directory, a socket: no other lock can be it) is only closed in a
    // forked child.
    std::string enter(const struct stat& status, const std::string& path);
    // Closes now.
    void reset() noexcept;

    // The descriptor; -1 when there is none (also once a fork closed it).
    int get() const;
    explicit operator bool() const { return get() >= 0; }
    // True in a forked child whose fork closed this descriptor: a lock held
    // through it was the parent's.
    bool closedByFork() const;
    // Whether the path it was entered at leads to its file now (the last
    // component not followed): false once the name was removed, renamed or
    // given to another file. True for one never entered. Looks at the name
    // only when another user could have changed it: a file of this user's
    // where no other user may remove or replace it (its own in the sticky
    // /dev/shm, say), as found once when it was entered (kz_path_kept.h),
    // still has its name unless this user or root changed it.
    bool stillNamed() const;
    // Whether the path it was entered at leads now to another file than the
    // one entered, or to none, where another user could have changed it (as
    // stillNamed looks); also once a fork closed it, the file entered being
    // remembered. False for one never entered. A re-open that finds what it
    // refuses at a changed name finds another user's doing, not its own.
    bool nameChanged() const;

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
