#include "Utilities/kz_fair_lock.h"

#include <chrono>

namespace KZ {

namespace {

// Under contention the lock passes from holder to holder within a few hundred
// nanoseconds; putting the next ticket holder to sleep and waking it costs
// microseconds. So a caller first spins for its turn, briefly and boundedly,
// and only then sleeps on the turn signal.
constexpr std::chrono::microseconds kSpinLimit(50);
constexpr int kRelaxRoundsPerClockCheck = 32;

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

void FairLock::lock()
{
    const uint64_t ticket = m_next_ticket.fetch_add(1);
    if (m_now_serving.load() == ticket) {
        return;
    }
    const auto spin_end = std::chrono::steady_clock::now() + kSpinLimit;
    do {
        for (int round = 0; round < kRelaxRoundsPerClockCheck; ++round) {
            if (m_now_serving.load() == ticket) {
                return;
            }
            cpuRelax();
        }
    } while (std::chrono::steady_clock::now() < spin_end);

    std::unique_lock<std::mutex> guard(m_mutex);
    m_turn.wait(guard, [&] { return m_now_serving.load() == ticket; });
}

void FairLock::unlock()
{
    const uint64_t serving = m_now_serving.fetch_add(1) + 1;
    // Both counters are sequentially consistent: either a later asker sees the
    // new turn and never sleeps, or its ticket is visible here and it is woken.
    if (m_next_ticket.load() > serving) {
        // Taking the mutex orders this wake-up after a sleeper's last check.
        { std::lock_guard<std::mutex> guard(m_mutex); }
        m_turn.notify_all();
    }
}

}  // namespace KZ
