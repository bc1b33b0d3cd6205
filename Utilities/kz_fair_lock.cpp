#include "Utilities/kz_fair_lock.h"

namespace KZ {

void FairLock::lock()
{
    const uint64_t ticket = m_next_ticket.fetch_add(1);
    std::unique_lock<std::mutex> guard(m_mutex);
    m_turn.wait(guard, [&] { return m_now_serving.load() == ticket; });
}

void FairLock::unlock()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_now_serving.fetch_add(1);
    }
    // Every waiter holds a different ticket, so all must look.
    m_turn.notify_all();
}

}  // namespace KZ
