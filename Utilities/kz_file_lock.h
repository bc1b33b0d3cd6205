#pragma once
// Locks that work between processes: a shared/exclusive lock on a lock file
// (flock), and - through kz_interprocess_mutex.h - named device mutexes on
// shared memory.

#include <string>

#include "Utilities/kz_interprocess_mutex.h"
#include "Utilities/kz_lock_descriptor.h"

namespace KZ {

// Shared or exclusive flock on a lock file. flock locks belong to the open
// file, so two objects on the same path exclude each other even in one
// process. Not for sharing between threads. Movable, not copyable.
//
// A forked child holds none of its parent's locks: the child's descriptor is
// closed at the fork (never unlocked, which would let go of the parent's
// lock), locked() is false there, and the object opens its file again when
// the child locks it.
class file_shared_mutex {
public:
    // Opens the lock file read-only (flock needs no more), creating it with
    // mode 0666 whatever the umask when it is missing, so that any user can
    // lock it. Never waits: anything but a regular file (a FIFO, a device, a
    // directory, a symbolic link, which is not followed) is refused at once,
    // and so is a file that another lock of this process has open under
    // another name (hard-linked or renamed there: a wait on it would never
    // end; kz_lock_registry.h). Raises "Failed to open lock file: " with the
    // path, then why, naming what is there and its owner, and the other name
    // (id 20).
    explicit file_shared_mutex(const std::string& path);
    file_shared_mutex(file_shared_mutex&& other) noexcept;
    file_shared_mutex& operator=(file_shared_mutex&& other) noexcept;
    file_shared_mutex(const file_shared_mutex&) = delete;
    file_shared_mutex& operator=(const file_shared_mutex&) = delete;

    // Closes the file; the kernel drops a lock still held.
    ~file_shared_mutex();

    // Takes an exclusive or shared lock. With try_only it does not wait and
    // returns false when another holder is in the way; otherwise it waits.
    // Once taken, the path must still lead to the file locked: when it was
    // removed, renamed or given to another file, the lock is let go and the
    // path opened again (as the constructor does), as often as that happens
    // (kz_name_change_retry.h): another user's renames make a wait longer,
    // as a holder does, and never fail it; a try whose path keeps leading to
    // another file returns false, as for a holder. What the constructor
    // would refuse at a path that changed after it was opened (a file this
    // process may not open, a link, a FIFO, the file of another lock of this
    // process) is another user's doing too: the wait goes on, told in the
    // log, until the path leads to a file it can take (a try returns false);
    // only errors of this process's own (no descriptors left) raise.
    bool do_lock(bool exclusive, bool try_only);
    // Releases the lock; in a forked child, only forgets the parent's.
    void do_unlock();

    // Adapters for std::unique_lock / std::shared_lock.
    void lock() { do_lock(true, false); }
    bool try_lock() { return do_lock(true, true); }
    void unlock() { do_unlock(); }
    void lock_shared() { do_lock(false, false); }
    bool try_lock_shared() { return do_lock(false, true); }
    void unlock_shared() { do_unlock(); }

    const std::string& path() const { return m_path; }
    // Whether this object holds its lock (never a lock of the parent's, in a forked child).
    bool locked() const { return m_locked && !m_descriptor.closedByFork(); }

private:
    std::string m_path;
    bool m_locked = false;
    LockDescriptor m_descriptor;
};

}  // namespace KZ
