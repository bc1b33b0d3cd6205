#pragma once
// Places for frames in flight: a count bounded by the frame-queue depth, with
// a timed wait for a free place. A submitter reserves a place before it takes
// the runtime's submission lock and the result of the frame frees it, so
// waiting for space never happens under that lock. A capacity of 0 means no
// bound: reserving then never waits and costs no lock.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "Utilities/kz_deadline.h"

namespace KZ {

class FrameSlots {
public:
    explicit FrameSlots(size_t capacity) : m_capacity(capacity) {}

    // Takes a place, waiting up to timeout_ms (0: no wait, negative: no
    // limit; NaN raises). False on time-out or once closed.
    bool reserve(double timeout_ms)
    {
        if (m_capacity == 0) {
            return !m_closed.load();
        }
        std::unique_lock<std::mutex> lock(m_lock);
        const auto free = [this] { return m_closed || m_used < m_capacity; };
        if (!free()) {
            Deadline::after(timeout_ms).wait(m_changed, lock, free);
        }
        if (m_closed || m_used >= m_capacity) {
            return false;
        }
        ++m_used;
        return true;
    }

    // Gives a place back.
    void release()
    {
        if (m_capacity == 0) {
            return;
        }
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            if (m_used > 0) {
                --m_used;
            }
        }
        m_changed.notify_one();
    }

    // Wakes every waiter; no place is given out any more.
    void close()
    {
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            m_closed = true;
        }
        m_changed.notify_all();
    }

private:
    const size_t m_capacity;
    std::mutex m_lock;
    std::condition_variable m_changed;
    size_t m_used = 0;
    std::atomic<bool> m_closed{false};
};

}  // namespace KZ
