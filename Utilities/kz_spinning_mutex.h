#pragma once
// A mutex whose waiters first spin for a short while before they sleep: for
// locks held for a few microseconds by several busy threads, where sleeping
// in the kernel and being woken costs more than the wait, and where each
// sleeper turns the holder's unlock into a wake-up system call.

#include <mutex>

#include "Utilities/kz_spin_wait.h"

namespace KZ {

// Meets the Lockable requirements (std::lock_guard, std::unique_lock). Not
// fair: a spinning thread may take the lock before a sleeping one.
class SpinningMutex {
public:
    SpinningMutex() = default;
    SpinningMutex(const SpinningMutex&) = delete;
    SpinningMutex& operator=(const SpinningMutex&) = delete;

    void lock()
    {
        if (m_mutex.try_lock() || spinUntil([this] { return m_mutex.try_lock(); })) {
            return;
        }
        m_mutex.lock();
    }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};

}  // namespace KZ
