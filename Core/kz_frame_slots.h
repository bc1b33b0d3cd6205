#pragma once
// Places for frames in flight: a count bounded by the frame-queue depth, with
// a timed wait for a free place. A submitter reserves a place before it takes
// the runtime's submission lock and the result of the frame frees it, so
// waiting for space never happens under that lock. A capacity of 0 means no
// bound: reserving then never waits and costs no lock.
//
// Places are taken and given back with atomic operations; only submitters
// that sleep take a lock. Frames end microseconds apart on a fast device, so
// a submitter finding no place may first watch the count for a short while:
// several submitters waiting on one full queue would otherwise queue up on a
// lock and be woken one system call at a time. It does only while places
// have been coming back close together, and one submitter at a time
// (KZ::HandOffSpin): on a device that takes milliseconds a frame, such a
// watch burns a processor for nothing.

#include <atomic>
#include <cstddef>

#include "Utilities/kz_counted_sleepers.h"
#include "Utilities/kz_deadline.h"
#include "Utilities/kz_hand_off_spin.h"
#include "Utilities/kz_spin_wait.h"

namespace KZ {

class FrameSlots {
public:
    // How a reserver that finds no free place waits for one.
    enum class Waiting {
        // Watching the count for a short while, then asleep: a submitter with
        // a frame in hand, whose place a fast device frees within microseconds.
        SpinFirst,
        // Asleep at once: a reserver whose place comes back only after a whole
        // frame has run and its result has left, which takes longer than a
        // sleep and a wake-up.
        Sleep,
    };

    explicit FrameSlots(size_t capacity) : m_capacity(capacity) {}

    // Takes a place, waiting up to timeout_ms (0: no wait, negative: no
    // limit; NaN raises). False on time-out or once closed.
    bool reserve(double timeout_ms, Waiting waiting = Waiting::SpinFirst)
    {
        if (m_capacity == 0) {
            return !m_closed.load();
        }
        bool taken = placeTake();
        if (!taken && timeout_ms != 0) {
            const Deadline deadline = Deadline::after(timeout_ms);
            if (waiting == Waiting::SpinFirst) {
                m_release_spin.spin([&] { return m_closed.load() || (taken = placeTake()); },
                                    deadline.earlierOf(Deadline::Clock::now() + kSpinWaitLimit));
            }
            if (!taken && !m_closed.load()) {
                m_sleepers.sleepUntil(deadline, [&] { return m_closed.load() || (taken = placeTake()); });
            }
        }
        if (taken && m_closed.load()) {
            release();  // no place is given out once closed
            return false;
        }
        return taken;
    }

    // Gives a place back.
    void release()
    {
        if (m_capacity == 0) {
            return;
        }
        size_t used = m_used.load();
        while (used > 0 && !m_used.compare_exchange_weak(used, used - 1)) {
        }
        m_release_spin.handedOver();
        m_sleepers.wakeOne();
    }

    // Wakes every waiter; no place is given out any more.
    void close()
    {
        m_closed.store(true);
        m_sleepers.wakeAll();
    }

private:
    // Takes a free place, if there is one.
    bool placeTake()
    {
        size_t used = m_used.load();
        while (used < m_capacity) {
            if (m_used.compare_exchange_weak(used, used + 1)) {
                return true;
            }
        }
        return false;
    }

    const size_t m_capacity;
    std::atomic<size_t> m_used{0};
    std::atomic<bool> m_closed{false};
    CountedSleepers m_sleepers;
    HandOffSpin m_release_spin;
};

}  // namespace KZ
