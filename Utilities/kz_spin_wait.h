#pragma once
// Bounded busy-waiting for locks whose holders keep them for microseconds:
// putting a waiter to sleep and waking it costs more than the wait itself.

#include <atomic>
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
    return usableCpuCount() > 1;
}

// The threads of the process spinning at a time, at most one fewer than its
// usable CPUs: a thread spins for another one to hand something over, and
// that thread needs a processor to run on. Past that a spinner only keeps a
// processor from the threads it waits for (on 2 CPUs, of two spinners one
// at least waits for a thread that cannot run). CPUs are a resource of the
// whole process, so the count is too.
class SpinningThreads {
public:
    // One spinner's place in the count, if there is a free one.
    class Turn {
    public:
        Turn() : m_granted(take()) {}
        ~Turn()
        {
            if (m_granted) {
                count().fetch_sub(1);
            }
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

        bool granted() const { return m_granted; }

    private:
        static bool take()
        {
            const unsigned limit = usableCpuCount() - 1;
            unsigned spinning = count().load(std::memory_order_relaxed);
            while (spinning < limit) {
                if (count().compare_exchange_weak(spinning, spinning + 1)) {
                    return true;
                }
            }
            return false;
        }

        const bool m_granted;
    };

    // Threads spinning now.
    static unsigned now() { return count().load(); }

private:
    static std::atomic<unsigned>& count()
    {
        static std::atomic<unsigned> spinning{0};
        return spinning;
    }
};

// Spin rounds between two readings of the clock: reading it is dearer than
// a round.
constexpr int kSpinRoundsPerClockCheck = 32;

// Calls done() until it returns true or spin_end passed; returns the
// last answer (done is called at least once).
template <typename Done>
bool spinUntil(Done done, std::chrono::steady_clock::time_point spin_end)
{
    if (!spinningPays()) {
        return done();
    }
    do {
        for (int round = 0; round < kSpinRoundsPerClockCheck; ++round) {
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

// How long a line of waiters (the tickets of a fair lock) may stand still
// before a waiter in it stops spinning. While its threads run, the line moves
// on within a microsecond; when it has not moved for this long, the thread it
// waits for is not running (preempted on a busy host, or asleep and being
// woken), and a spinning waiter only keeps a processor from that thread.
constexpr std::chrono::microseconds kLineStallLimit(10);

// spinUntil for a waiter in a line: also gives up once position() (how far
// the line has come) has shown the same value for kLineStallLimit. The clock
// is a parameter for tests only.
template <typename Clock = std::chrono::steady_clock, typename Done, typename Position>
bool spinWhileLineMoves(Done done, Position position)
{
    if (!spinningPays()) {
        return done();
    }
    auto last_move = Clock::now();
    const auto spin_end = last_move + kSpinWaitLimit;
    auto seen = position();
    for (;;) {
        bool moved = false;
        for (int round = 0; round < kSpinRoundsPerClockCheck; ++round) {
            if (done()) {
                return true;
            }
            const auto now_at = position();
            moved = moved || now_at != seen;
            seen = now_at;
            cpuRelax();
        }
        const auto now = Clock::now();
        if (moved) {
            last_move = now;
        } else if (now - last_move >= kLineStallLimit) {
            return false;
        }
        if (now >= spin_end) {
            return false;
        }
    }
}

}  // namespace KZ
