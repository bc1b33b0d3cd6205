#pragma once
// Bounded busy-waiting for locks whose holders keep them for microseconds:
// putting a waiter to sleep and waking it costs more than the wait itself.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "Utilities/kz_usable_cpus.h"

namespace KZ {

// Tells the processor that the caller is spinning (frees the core's shared
// resources for its sibling thread, saves power).
inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
}

// The longest a waiter ever spins before it sleeps. A sleep and its wake-up
// cost a few microseconds of system calls (tens on some virtualised hosts),
// so a wait that ends within that is cheaper spun; a longer one is cheaper
// slept. Spins are further bounded by each wait site's SpinBudget.
constexpr std::chrono::microseconds kSpinWaitLimit(50);

// With one usable processor (one CPU in the affinity mask, or a CPU quota
// below two) the awaited thread cannot run while its waiter spins: there a
// waiter only looks once. Decided once per process.
inline bool spinningPays()
{
    static const bool pays = usableCpuCount() > 1;
    return pays;
}

// Calls done() until it returns true or spin_end passed; returns the
// last answer (done is called at least once). The clock is read once per
// batch of rounds: reading it is dearer than a round.
template <typename Done>
bool spinUntil(Done done, std::chrono::steady_clock::time_point spin_end)
{
    if (!spinningPays()) {
        return done();
    }
    constexpr int kRoundsPerClockCheck = 8;
    do {
        for (int round = 0; round < kRoundsPerClockCheck; ++round) {
            if (done()) {
                return true;
            }
            cpuRelax();
        }
    } while (std::chrono::steady_clock::now() < spin_end);
    return false;
}

// How long the waiters of one wait site (a lock, a queue) spin before they
// sleep, learnt from what their spins achieved: it starts at a few
// microseconds, doubles while spins succeed only late in their budget (the
// awaited thing comes, but not at once) and halves after a spin that failed,
// down to a floor that costs about what a sleep does. A site whose waits are
// long (an idle pool between frames, a device held for a whole inference)
// thus sleeps almost at once, and the machine's load, which makes waits
// longer, shrinks the spinning instead of multiplying it. Waiters share the
// budget without a lock: a lost update only delays the learning.
class SpinBudget {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::nanoseconds kFloor{std::chrono::microseconds(1)};
    static constexpr std::chrono::nanoseconds kStart{std::chrono::microseconds(4)};
    static constexpr std::chrono::nanoseconds kCeiling{kSpinWaitLimit};

    SpinBudget() = default;
    SpinBudget(const SpinBudget&) = delete;
    SpinBudget& operator=(const SpinBudget&) = delete;

    std::chrono::nanoseconds current() const { return std::chrono::nanoseconds(m_budget_ns.load(std::memory_order_relaxed)); }

    // A spin of the given budget ended with success after waited.
    void succeeded(std::chrono::nanoseconds budget, std::chrono::nanoseconds waited)
    {
        if (waited * 2 > budget) {
            store(std::min(budget * 2, std::chrono::nanoseconds(kCeiling)));
        }
    }

    // A spin of the given budget ran out.
    void failed(std::chrono::nanoseconds budget) { store(std::max(budget / 2, std::chrono::nanoseconds(kFloor))); }

private:
    void store(std::chrono::nanoseconds budget) { m_budget_ns.store(budget.count(), std::memory_order_relaxed); }

    std::atomic<int64_t> m_budget_ns{std::chrono::nanoseconds(kStart).count()};
};

// Spins for done() for at most the site's budget and never past latest_end,
// then lets the budget learn from the outcome (a spin cut short by
// latest_end, the caller's own deadline, teaches nothing). Returns done()'s
// last answer; done is called at least once.
template <typename Done>
bool spinUntil(SpinBudget& budget, Done done,
               std::chrono::steady_clock::time_point latest_end = std::chrono::steady_clock::time_point::max())
{
    if (done()) {
        return true;
    }
    if (!spinningPays()) {
        return false;
    }
    const std::chrono::nanoseconds allowed = budget.current();
    const auto begin = SpinBudget::Clock::now();
    const auto budget_end = begin + allowed;
    if (spinUntil(done, std::min(budget_end, latest_end))) {
        budget.succeeded(allowed, SpinBudget::Clock::now() - begin);
        return true;
    }
    if (latest_end >= budget_end) {
        budget.failed(allowed);
    }
    return false;
}

}  // namespace KZ
