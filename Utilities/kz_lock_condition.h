#pragma once
// A condition variable used with any lock (a FairLock, say), as
// std::condition_variable_any is, except that a notify does not hold the
// condition's own mutex while it signals. The standard one signals under
// that mutex, which its waiter must take again before its wait returns: a
// waiter woken that way often found the mutex still held, slept on it and
// had to be woken a second time, two more system calls and a second
// context switch for each hand-off (a queue's next item to a pool worker).
//
// No wake-up is lost: a waiter takes the mutex before it lets the caller's
// lock go and holds it until it sleeps, and a notify takes and lets go of
// the mutex before it signals; a change made under the caller's lock
// before the notify is therefore either seen by the waiter's last look or
// signalled once it sleeps.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace KZ {

class LockCondition {
public:
    LockCondition() = default;
    LockCondition(const LockCondition&) = delete;
    LockCondition& operator=(const LockCondition&) = delete;

    void notify_one()
    {
        ordered();
        m_changed.notify_one();
    }

    void notify_all()
    {
        ordered();
        m_changed.notify_all();
    }

    // Lets lock go while it sleeps; holds it again on return.
    template <typename Lock>
    void wait(Lock& lock)
    {
        std::unique_lock<std::mutex> inner(m_mutex);
        lock.unlock();
        m_changed.wait(inner);
        inner.unlock();  // before lock: a notifier may hold lock while it takes the mutex
        lock.lock();
    }

    template <typename Lock, typename Ready>
    void wait(Lock& lock, Ready ready)
    {
        while (!ready()) {
            wait(lock);
        }
    }

    template <typename Lock, typename Clock, typename Duration>
    std::cv_status wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& time)
    {
        std::unique_lock<std::mutex> inner(m_mutex);
        lock.unlock();
        const std::cv_status status = m_changed.wait_until(inner, time);
        inner.unlock();
        lock.lock();
        return status;
    }

    template <typename Lock, typename Clock, typename Duration, typename Ready>
    bool wait_until(Lock& lock, const std::chrono::time_point<Clock, Duration>& time, Ready ready)
    {
        while (!ready()) {
            if (wait_until(lock, time) == std::cv_status::timeout) {
                return ready();
            }
        }
        return true;
    }

private:
    // Waits until no waiter is between letting its caller's lock go and
    // sleeping.
    void ordered() { const std::lock_guard<std::mutex> guard(m_mutex); }

    std::mutex m_mutex;
    std::condition_variable m_changed;
};

}  // namespace KZ
