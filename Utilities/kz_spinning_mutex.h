#pragma once
// A mutex whose waiters may first spin for a short while before they sleep:
// for locks held for a few microseconds by several busy threads, where
// sleeping in the kernel and being woken costs more than the wait, and where
// each sleeper turns the holder's unlock into a wake-up system call. One
// waiter at a time spins, and only while the lock has been let go at short
// intervals (KZ::HandOffSpin).

#include <mutex>

#include "Utilities/kz_hand_off_spin.h"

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
        if (m_mutex.try_lock() ||
            m_spin.spin([this] { return m_mutex.try_lock(); }, HandOffSpin::Clock::now() + kSpinWaitLimit)) {
            return;
        }
        m_mutex.lock();
    }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock()
    {
        m_mutex.unlock();
        m_spin.handedOver();
    }

private:
    std::mutex m_mutex;
    HandOffSpin m_spin;
};

}  // namespace KZ
