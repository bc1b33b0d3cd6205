#pragma once
// Bounded busy-waiting for locks whose holders keep them for microseconds:
// putting a waiter to sleep and waking it costs more than the wait itself.

#include <chrono>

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

// How long a waiter spins before it sleeps. On a virtualised host a sleep and
// its wake-up cost tens of microseconds of system calls, and a thread stalled
// in one (a submitter waking a pool worker) holds up the others behind it;
// frames then hand over at a fraction of the rate. Measured with
// bench_core_runtime, 200 us keeps hand-offs awake through the gaps of a
// busy stream while bounding what an idle waiter burns.
constexpr std::chrono::microseconds kSpinWaitLimit(200);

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
    constexpr int kRoundsPerClockCheck = 32;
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

// The same, for at most the spin limit from now.
template <typename Done>
bool spinUntil(Done done)
{
    return spinUntil(done, std::chrono::steady_clock::now() + kSpinWaitLimit);
}

}  // namespace KZ
