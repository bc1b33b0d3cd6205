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
    // boundedly, before it sleeps until its turn. Only while the turns go
    // round, though: on a busy host a holder, or the waiter whose turn it is,
    // is often not running, and then the whole line waits for it; a waiter
    // that spins through such a stall burns its processor for nothing and
    // keeps it from the thread that would move the line on.
    if (spinWhileLineMoves([&] { return m_now_serving.load() == ticket; },
                           [this] { return m_now_serving.load(std::memory_order_relaxed); })) {
        return;
    }

    turnSleepers(ticket).sleepUntil(Deadline::never(), [&] { return m_now_serving.load() == ticket; });
}

void FairLock::unlock()
{
    const uint64_t serving = m_now_serving.fetch_add(1) + 1;
    // The serving number and the sleeper counts are sequentially consistent:
    // either the new turn's waiter sees its turn before it sleeps, or it is
    // counted here and woken (nobody asleep in the group: no system call).
    turnSleepers(serving).wakeAll();
}

}  // namespace KZ
