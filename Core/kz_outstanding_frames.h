#pragma once
// Count of the frames (or tasks) a processor has under way, with a wait for
// the count to reach zero, without limit or until a deadline. The count
// changes with atomic operations, frames under way never take a lock; its
// reaching zero wakes all waiters. One type for every processor kind and the
// in-process runtime.
//
// The processor and its frame tasks share it: a task lets go of the processor
// first and then counts its frame done, so once finish has seen the count
// reach zero no pool thread holds the processor any more, and the owner that
// releases it after finish destroys it on its own thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Utilities/kz_deadline.h"

namespace KZ {

class OutstandingFrames {
public:
    void reset()
    {
        m_count.store(0);
        waitersWake();
    }

    void add() { m_count.fetch_add(1); }

    // Never wraps below zero: a late or repeated report (an agent that
    // completes a frame and then raises from the hand-off) changes nothing.
    void done()
    {
        uint32_t count = m_count.load();
        while (count > 0 && !m_count.compare_exchange_weak(count, count - 1)) {
        }
        if (count == 1) {
            waitersWake();
        }
    }

    uint32_t count() const { return m_count.load(); }

    // Blocks without limit until every frame is done.
    void waitAllDone() { waitAllDone(Deadline::never()); }

    // Blocks until every frame is done or the deadline passes; true when all
    // are done.
    bool waitAllDone(const Deadline& deadline)
    {
        if (m_count.load() == 0) {
            return true;
        }
        std::unique_lock<std::mutex> guard(m_lock);
        // Counted before the last look: the change to zero either sees this
        // waiter and wakes it, or is seen by the look.
        ++m_waiters;
        const bool all_done = deadline.wait(m_changed, guard, [this] { return m_count.load() == 0; });
        --m_waiters;
        return all_done;
    }

private:
    void waitersWake()
    {
        if (m_waiters.load() != 0) {
            // Taking the mutex orders this wake-up after a waiter's last look.
            { const std::lock_guard<std::mutex> guard(m_lock); }
            m_changed.notify_all();
        }
    }

    std::atomic<uint32_t> m_count{0};
    std::atomic<uint32_t> m_waiters{0};  // changed under m_lock
    std::mutex m_lock;
    std::condition_variable m_changed;
};

}  // namespace KZ
