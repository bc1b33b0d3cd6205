#include "Utilities/kz_fair_lock.h"

#include "Utilities/kz_spin_wait.h"

namespace KZ {

void FairLock::lock()
{
    const uint64_t ticket = m_next_ticket.fetch_add(1);
    const auto my_turn = [&] { return m_now_serving.load() == ticket; };
    if (my_turn()) {
        return;
    }
    // Only the waiter next in line may spin; those further back sleep until
    // they are next (the unlock that makes a waiter next wakes it), so that
    // however many threads queue up, one at most burns a processor waiting.
    const auto next_in_line = [&] { return m_now_serving.load() + 1 >= ticket; };
    if (!next_in_line()) {
        turnSleepers(ticket).sleepUntil(Deadline::never(), next_in_line);
    }
    // Under contention the lock passes from holder to holder within a few
    // hundred nanoseconds, so the next waiter spins for its turn, briefly and
    // boundedly, before it sleeps until its turn. Only while the turns go
    // round, though: on a busy host a holder, or the waiter whose turn it is,
    // is often not running, and then the whole line waits for it; a waiter
    // that spins through such a stall burns its processor for nothing and
    // keeps it from the thread that would move the line on. Nor while the
    // process's other spinners leave no CPU free (KZ::SpinningThreads).
    {
        const SpinningThreads::Turn spinning;
        if (spinning.granted() &&
            spinWhileLineMoves(my_turn, [this] { return m_now_serving.load(std::memory_order_relaxed); })) {
            return;
        }
    }
    turnSleepers(ticket).sleepUntil(Deadline::never(), my_turn);
}

void FairLock::unlock()
{
    const uint64_t serving = m_now_serving.fetch_add(1) + 1;
    // The serving number and the sleeper counts are sequentially consistent:
    // either a waiter sees the change before it sleeps, or it is counted
    // here and woken (nobody asleep in the group: no system call). The
    // change gives the turn to one ticket and makes the one after it next in
    // line.
    turnSleepers(serving).wakeAll();
    turnSleepers(serving + 1).wakeAll();
}

}  // namespace KZ
