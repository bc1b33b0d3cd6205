#pragma once
// Named, robust, process-shared mutex in a POSIX shared-memory object. Processes
// of every user take turns on a device through it; a holder that dies leaves it
// in the owner-died state and the next locker repairs it. Creation and teardown
// of the mapping are serialised between processes by a spin lock made by
// binding an abstract Unix socket.
//
// Failures raise std::runtime_error with the text
//   <message> '<object name>': <system error text>
// and, when the shared-memory object cannot be opened or created, with the
// object's path and what stands there in place of the system's text:
//   <message> '<object name>': /dev/shm/<name>: Permission denied; it is a
//   regular file owned by <user> (uid <n>) with mode 0600

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "Utilities/kz_hand_off_spin.h"

namespace KZ {

class InterprocessMutex {
public:
    // Holds an abstract Unix socket name for as long as it lives; the kernel
    // drops the name when the socket closes or the process ends.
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
        int m_socket = -1;
    };

    // Opens the shared mutex called name (a shared-memory object name, e.g.
    // "/kz_mutex_X"), creating and initialising it when it does not exist.
    // The object lies where every user may write: the open never waits and
    // never follows a link, anything but a regular file there is refused
    // naming the path, its kind and owner, and creation is exclusive.
    explicit InterprocessMutex(const std::string& name);
    InterprocessMutex(InterprocessMutex&& other) noexcept;
    InterprocessMutex& operator=(InterprocessMutex&& other) noexcept;
    InterprocessMutex(const InterprocessMutex&) = delete;
    InterprocessMutex& operator=(const InterprocessMutex&) = delete;

    // Unmaps and closes; the shared-memory object stays for later processes.
    // A mutex still held through this object by the destroying thread is
    // released first; one held by another thread stays mapped (never
    // unmapped while held), so its owner's end still marks it owner-dead.
    ~InterprocessMutex();

    // timeout_ms 0 tries once, < 0 (or beyond the range of Deadline) waits
    // without limit, > 0 waits that long; NaN raises std::invalid_argument.
    // True when obtained (also when taken over from a dead owner).
    bool lock(double timeout_ms);
    // Releases the mutex; must run on the thread that locked it (a robust
    // mutex belongs to that thread). A refusal raises "Fail to release mutex".
    void unlock();

    const std::string& name() const { return m_name; }

    [[noreturn]] static void systemErrorThrow(const std::string& message, const std::string& object_name);

private:
    // As systemErrorThrow, with an explicit error number (mutex calls return it).
    [[noreturn]] static void systemErrorThrow(const std::string& message, const std::string& object_name, int error);
    // Unmaps and closes under the teardown spin lock.
    void teardown() noexcept;
    // Unmaps and closes.
    void release() noexcept;

    std::string m_name;
    pthread_mutex_t* m_mutex = nullptr;
    int m_fd = -1;
    // The thread holding the mutex through this object, kNoHolder when none
    // (the threads library never gives a thread that identity).
    static constexpr pthread_t kNoHolder{};
    std::atomic<pthread_t> m_holder{kNoHolder};
    // Whether a waiter of this process spins for the mutex: only while it has
    // been let go at short intervals (a device that runs a frame in
    // microseconds), one waiter at a time. Held apart so that it moves along.
    std::unique_ptr<HandOffSpin> m_spin = std::make_unique<HandOffSpin>();
};

}  // namespace KZ
