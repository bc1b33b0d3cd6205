#pragma once
// Named inter-process mutex: an exclusive flock on a POSIX shared-memory
// object of that name. Processes of every user take turns on a device through
// it. The kernel keeps the lock's state and drops it when the holding process
// ends, whatever its end; the object's size and content mean nothing and are
// never read, so nobody who may write the object can spoil the lock.
// Inside a process the lock belongs to the thread that took it, as a mutex
// does: the other threads wait for their turn, only the holder releases it,
// and a thread that ends holding it releases it.
//
// Failures raise std::runtime_error with the text
//   <message> '<object name>': <system error text>
// and, when the shared-memory object cannot be opened or created, with the
// object's path and what stands there in place of the system's text:
//   <message> '<object name>': /dev/shm/<name>: Permission denied; it is a
//   regular file owned by <user> (uid <n>) with mode 0600

#include <memory>
#include <string>

#include "Utilities/kz_lock_descriptor.h"

namespace KZ {

namespace detail {
class InterprocessMutexState;
}

class InterprocessMutex {
public:
    // Holds an abstract Unix socket name for as long as it lives; the kernel
    // drops the name when the socket closes or the process ends. Any local
    // user may bind any name: one held by another process, of whatever user,
    // is waited for until the timeout and then reported naming it.
    class InterprocessSpinlock {
    public:
        // Returns holding the lock, or raises "Timeout while acquiring
        // spinlock" when the name stayed taken for longer than timeout_ms.
        InterprocessSpinlock(const std::string& name, double timeout_ms);
        ~InterprocessSpinlock();
        InterprocessSpinlock(const InterprocessSpinlock&) = delete;
        InterprocessSpinlock& operator=(const InterprocessSpinlock&) = delete;

    private:
        std::string m_name;
        LockDescriptor m_socket;  // the bound socket
    };

    // Opens the object called name (a shared-memory object name, e.g.
    // "/kz_mutex_X") for reading, which is all a lock needs, creating it
    // empty with mode 0666 (whatever the umask) when it does not exist. The
    // object lies where every user may write: the open never waits and never
    // follows a link, anything but a regular file there is refused naming the
    // path, its kind and owner, and creation is exclusive. A file that another
    // lock of this process has open under another name (hard-linked or renamed
    // there; kz_lock_registry.h) is refused naming both paths and the owner: a
    // wait on it would never end.
    explicit InterprocessMutex(const std::string& name);
    InterprocessMutex(InterprocessMutex&& other) noexcept;
    InterprocessMutex& operator=(InterprocessMutex&& other) noexcept;
    InterprocessMutex(const InterprocessMutex&) = delete;
    InterprocessMutex& operator=(const InterprocessMutex&) = delete;

    // Closes; the shared-memory object stays for later processes. A lock
    // still held through this object by the destroying thread is released
    // first; one held by another thread stays until that thread releases it
    // or ends.
    ~InterprocessMutex();

    // timeout_ms 0 tries once, < 0 (or beyond the range of Deadline) waits
    // without limit, > 0 waits that long; NaN raises std::invalid_argument.
    // True when obtained (also when its last holder ended holding it). Once
    // taken, the name must still lead to the file locked (others open the
    // name): when it was removed, renamed or given to another file, the lock
    // is let go and the name opened again, as often as that happens, within
    // the same timeout (kz_name_change_retry.h): another user's renames, held
    // or not, make the wait longer as a holder does, and never fail it. The
    // name is looked at on a take only where another user could change it
    // (kz_lock_descriptor.h, stillNamed). What the new name leads to is
    // checked as any open is; what the constructor would refuse there (a
    // file this process may not open, a link, a FIFO, the file of another
    // lock of this process) is another user's doing, and the take waits, as
    // for a holder, until the name leads to a file it can take, telling the
    // log what is there: only the timeout (or a forked child's own locks,
    // where the name never changed) ends it. Errors of this process's own
    // (no descriptors left) raise.
    bool lock(double timeout_ms);
    // Releases the mutex; must run on the thread that locked it. A refusal
    // (another thread holds it, or none) raises "Fail to release mutex".
    void unlock();

    const std::string& name() const { return m_name; }

    [[noreturn]] static void systemErrorThrow(const std::string& message, const std::string& object_name);

private:
    // As systemErrorThrow, with an explicit error number.
    [[noreturn]] static void systemErrorThrow(const std::string& message, const std::string& object_name, int error);
    // Releases a lock the calling thread holds through this object, then lets the state go.
    void teardown() noexcept;

    std::string m_name;
    // Shared with the threads that hold the lock through it, so that a hold
    // outlives this object as long as its thread does; null when moved from.
    std::shared_ptr<detail::InterprocessMutexState> m_state;
};

}  // namespace KZ
