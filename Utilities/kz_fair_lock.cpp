#include "Utilities/kz_fair_lock.h"

namespace KZ {

void FairLock::lock()
{
    const uint64_t ticket = m_next_ticket.fetch_add(1);
    const auto my_turn = [&] { return m_now_serving.load() == ticket; };
    if (my_turn()) {
        return;
    }
    // Under contention the lock passes from holder to holder within a few
    // hundred nanoseconds: the next ticket holder spins for its turn, within
    // the lock's learnt budget, before it sleeps. Those further back wait for
    // several holds and sleep at once.
    if (ticket - m_now_serving.load() == 1 && spinUntil(m_spin, my_turn)) {
        return;
    }
    turnSleepers(ticket).sleepUntil(Deadline::never(), my_turn);
}

void FairLock::unlock()
{
    const uint64_t serving = m_now_serving.fetch_add(1) + 1;
    // Wakes the sleepers of the new turn's group only, and only when one is
    // counted: the counted sleepers order this after a sleeper's last look.
    turnSleepers(serving).wakeAll();
}

}  // namespace KZ
