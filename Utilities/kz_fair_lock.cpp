#include "Utilities/kz_fair_lock.h"

#include "Utilities/kz_spin_wait.h"

namespace KZ {

void FairLock::lock()
{
    const uint64_t ticket = m_next_ticket.fetch_add(1);
    if (m_now_serving.load() == ticket) {
        return;
    }
    // Under contention the lock passes from holder to holder within a few
    // hundred nanoseconds, so a waiter spins for its turn, briefly and
    // boundedly, before it sleeps on the turn signal. Only while the turns go
    // round, though: on a busy host a holder, or the waiter whose turn it is,
    // is often not running, and then the whole line waits for it; a waiter
    // that spins through such a stall burns its processor for nothing and
    // keeps it from the thread that would move the line on.
    if (spinWhileLineMoves([&] { return m_now_serving.load() == ticket; },
                           [this] { return m_now_serving.load(std::memory_order_relaxed); })) {
        return;
    }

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
