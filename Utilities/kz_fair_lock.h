#pragma once
// Ticket lock: threads obtain it strictly in the order in which they asked.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace KZ {

// Meets the BasicLockable requirements, so it works with std::unique_lock and
// std::condition_variable_any. There is deliberately no try_lock: a caller that
// skipped the queue would break the order of service.
class FairLock {
public:
    FairLock() = default;
    FairLock(const FairLock&) = delete;
    FairLock& operator=(const FairLock&) = delete;

    // Blocks until every caller that asked earlier has had its turn.
    void lock();
    // Hands the lock to the next ticket.
    void unlock();

    // Number of tickets handed out so far (holders and waiters included); lets
    // diagnostics and tests see that a caller has queued up.
    uint64_t ticketsTaken() const { return m_next_ticket.load(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    std::atomic<uint64_t> m_next_ticket{0};
    std::atomic<uint64_t> m_now_serving{0};
};

}  // namespace KZ
