#pragma once
// Ticket lock: threads obtain it strictly in the order in which they asked.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Utilities/kz_counted_sleepers.h"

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
    // A waiter sleeps in the group of its ticket, and an unlock wakes the
    // groups of the new turn and of the new next in line only: waking every
    // sleeper on every unlock, each but one to sleep again at once, cost a
    // context switch per sleeper per hand-over, and the more threads queued
    // up the more of them slept.
    // Tickets further apart than the groups share one; a waiter woken out of
    // turn sleeps again.
    static constexpr size_t kSleeperGroups = 16;
    CountedSleepers& turnSleepers(uint64_t ticket) { return m_sleepers[ticket % kSleeperGroups]; }

    std::array<CountedSleepers, kSleeperGroups> m_sleepers;
    std::atomic<uint64_t> m_next_ticket{0};
    std::atomic<uint64_t> m_now_serving{0};
};

}  // namespace KZ
