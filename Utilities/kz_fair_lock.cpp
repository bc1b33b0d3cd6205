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
    // hundred nanoseconds: the next ticket holder spins for its turn, briefly
    // and boundedly, before it sleeps on the turn signal.
    if (spinUntil([&] { return m_now_serving.load() == ticket; })) {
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
