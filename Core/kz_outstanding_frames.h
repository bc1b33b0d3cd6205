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
#include <cstdint>

#include "Utilities/kz_counted_sleepers.h"
#include "Utilities/kz_deadline.h"

namespace KZ {

class OutstandingFrames {
public:
    void reset()
    {
        m_count.store(0);
        m_sleepers.wakeAll();
    }

    void add() { m_count.fetch_add(1); }

    // Never wraps below zero: a report with nothing outstanding changes
    // nothing.
    void done()
    {
        uint32_t count = m_count.load();
        while (count > 0 && !m_count.compare_exchange_weak(count, count - 1)) {
        }
        if (count == 1) {
            m_sleepers.wakeAll();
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
        return m_sleepers.sleepUntil(deadline, [this] { return m_count.load() == 0; });
    }

private:
    std::atomic<uint32_t> m_count{0};
    CountedSleepers m_sleepers;
};

}  // namespace KZ
