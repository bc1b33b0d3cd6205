#pragma once
// Count of the frames (or tasks) a processor has under way, with a wait for
// the count to reach zero, without limit or until a deadline. Every change
// wakes all waiters. One type for every processor kind.
//
// The processor and its frame tasks share it: a task lets go of the processor
// first and then counts its frame done, so once finish has seen the count
// reach zero no pool thread holds the processor any more, and the owner that
// releases it after finish destroys it on its own thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "Utilities/kz_deadline.h"

namespace KZ {

class OutstandingFrames {
public:
    void reset()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_count = 0;
        m_changed.notify_all();
    }

    void add()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_count;
        m_changed.notify_all();
    }

    // Never wraps below zero: a late or repeated report (an agent that
    // completes a frame and then raises from the hand-off) changes nothing.
    void done()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_count > 0) {
            --m_count;
        }
        m_changed.notify_all();
    }

    uint32_t count()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_count;
    }

    // Blocks without limit until every frame is done.
    void waitAllDone()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [this] { return m_count == 0; });
    }

    // Blocks until every frame is done or the deadline passes; true when all
    // are done.
    bool waitAllDone(const Deadline& deadline)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return deadline.wait(m_changed, guard, [this] { return m_count == 0; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint32_t m_count = 0;
};

}  // namespace KZ
