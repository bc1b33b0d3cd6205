#pragma once
// Sleeping for a condition over atomic state, for types whose changes take no
// lock: a change wakes only when a sleeper is counted, so the common case
// (nobody asleep) costs one atomic read and no system call.
//
// No wake-up is lost: a sleeper is counted, under the mutex, before its last
// look at the state; a change made before that look is seen by it, and a
// change made after it sees the count and wakes it once it sleeps (the wake
// takes the mutex first). Changes and the state read by ready() must be
// sequentially consistent atomics.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "Utilities/kz_deadline.h"

namespace KZ {

class CountedSleepers {
public:
    // Sleeps until ready() holds or the deadline passes; returns ready()'s
    // last answer. ready() runs under the mutex.
    template <typename Ready>
    bool sleepUntil(const Deadline& deadline, Ready ready)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        ++m_sleepers;
        const bool answer = deadline.wait(m_changed, guard, std::move(ready));
        --m_sleepers;
        return answer;
    }

    // Wakes one sleeper, if one is counted.
    void wakeOne()
    {
        if (ordered()) {
            m_changed.notify_one();
        }
    }

    // Wakes every sleeper, if one is counted.
    void wakeAll()
    {
        if (ordered()) {
            m_changed.notify_all();
        }
    }

private:
    // True when a sleeper is counted; then the mutex was taken and released,
    // which orders the wake-up after that sleeper's last look.
    bool ordered()
    {
        if (m_sleepers.load() == 0) {
            return false;
        }
        { const std::lock_guard<std::mutex> guard(m_lock); }
        return true;
    }

    std::atomic<uint32_t> m_sleepers{0};  // changed under m_lock
    std::mutex m_lock;
    std::condition_variable m_changed;
};

}  // namespace KZ
