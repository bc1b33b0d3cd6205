#pragma once
// Decides, for one place where threads wait for a hand-off (a queue's next
// item, a free place, a lock), whether a waiter spins before it sleeps, and
// for how long.
//
// Spinning buys a few microseconds when hand-offs follow each other closely
// and burns a processor otherwise: a pool worker that spins 200 us for the
// next frame of a 1 ms model takes a fifth of a core per frame, and several
// such waiters on 2 CPUs take the processors from the threads they wait for.
// So a waiter spins only
// - when the recent hand-offs came close together (the spin lasts a few times
//   their recent gap, and there is none once the gaps have grown past
//   kSpinPaysBelow or the last hand-off is that long ago),
// - when no other waiter of the same place spins already (the others sleep at
//   once: one spinner takes the next hand-off as well as several would), and
// - when the process leaves a usable CPU for the thread awaited
//   (SpinningThreads).
// The hand-off side reports each hand-off (handedOver) to keep the gap.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "Utilities/kz_spin_wait.h"

namespace KZ {

// Recent gaps at or above this leave waiters to sleep at once: a sleep and
// a wake-up cost some ten microseconds of processor time, and a waiter that
// spins much longer than that for each hand-off burns more than it saves.
constexpr std::chrono::microseconds kSpinPaysBelow(50);

class HandOffSpin {
public:
    using Clock = std::chrono::steady_clock;

    HandOffSpin() = default;
    HandOffSpin(const HandOffSpin&) = delete;
    HandOffSpin& operator=(const HandOffSpin&) = delete;

    // Records a hand-off now (an item pushed, a place given back, a lock
    // let go): the gap since the previous one feeds the spin's length.
    void handedOver()
    {
        const int64_t now = nowNs();
        const int64_t previous = m_last_ns.exchange(now, std::memory_order_relaxed);
        const int64_t gap = now - previous;
        const int64_t capped = gap < kGapCapNs && gap >= 0 ? gap : kGapCapNs;
        // An average over the last few gaps (new gap weighs a quarter): one
        // late hand-off does not stop the spinning for long, a run of them does.
        const int64_t average = m_gap_ns.load(std::memory_order_relaxed);
        m_gap_ns.store(average + (capped - average) / 4, std::memory_order_relaxed);
    }

    // How long a waiter starting now would spin: 0 when hand-offs no longer
    // come within kSpinPaysBelow.
    std::chrono::nanoseconds spinBudget() const
    {
        const int64_t average = m_gap_ns.load(std::memory_order_relaxed);
        const int64_t since_last = nowNs() - m_last_ns.load(std::memory_order_relaxed);
        if (average >= kPaysBelowNs || since_last >= kPaysBelowNs) {
            return std::chrono::nanoseconds(0);
        }
        const int64_t budget = kSpinFloorNs + 4 * average;
        return std::chrono::nanoseconds(budget < kLimitNs ? budget : kLimitNs);
    }

    // Calls done() until it returns true, or the spin this waiter is allowed
    // ends (not after latest_end); returns done()'s last answer (done is called
    // at least once). Only one caller spins at a time; a caller that may not
    // spin returns after one look.
    template <typename Done>
    bool spin(Done done, Clock::time_point latest_end)
    {
        const std::chrono::nanoseconds budget = spinBudget();
        if (budget.count() == 0 || m_spinning.load(std::memory_order_relaxed) ||
            m_spinning.exchange(true)) {
            return done();
        }
        const SpinningThreads::Turn turn;
        bool answer = false;
        if (turn.granted()) {
            const auto own_end = Clock::now() + budget;
            answer = spinUntil(done, own_end < latest_end ? own_end : latest_end);
        } else {
            answer = done();
        }
        m_spinning.store(false);
        return answer;
    }

    // Whether a waiter arriving now would spin (it may still find the
    // process's CPUs taken by other spinners).
    bool spinMayStart() const { return !m_spinning.load(std::memory_order_relaxed) && spinBudget().count() > 0; }

    // Whether a waiter spins now (it looks again at what it waits for before
    // it sleeps, so a hand-off need not wake anybody for it).
    bool spinnerPresent() const { return m_spinning.load(); }

private:
    static int64_t nowNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }

    static constexpr int64_t kPaysBelowNs = std::chrono::nanoseconds(kSpinPaysBelow).count();
    static constexpr int64_t kGapCapNs = 4 * kPaysBelowNs;
    static constexpr int64_t kLimitNs = std::chrono::nanoseconds(kSpinWaitLimit).count();
    // Covers the jitter of gaps of a few hundred nanoseconds.
    static constexpr int64_t kSpinFloorNs = 2000;

    std::atomic<int64_t> m_last_ns{0};       // the clock at the last hand-off
    std::atomic<int64_t> m_gap_ns{kGapCapNs};  // recent gap between hand-offs, averaged
    std::atomic<bool> m_spinning{false};
};

}  // namespace KZ
