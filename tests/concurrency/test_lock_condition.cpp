// Waits and wake-ups of KZ::LockCondition over a FairLock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Utilities/kz_fair_lock.h"
#include "Utilities/kz_lock_condition.h"

namespace {

// Two threads hand a token back and forth many times, each waiting for its
// turn: a single lost wake-up leaves both asleep for good.
TEST(LockCondition, NoWakeUpIsLostInManyHandOffs)
{
    constexpr int kHandOffs = 20000;
    KZ::FairLock lock;
    KZ::LockCondition changed;
    int token = 0;  // even: the first thread's turn, odd: the second's
    const auto player = [&](int parity) {
        for (int i = 0; i < kHandOffs; ++i) {
            std::unique_lock<KZ::FairLock> guard(lock);
            changed.wait(guard, [&] { return token % 2 == parity; });
            ++token;
            guard.unlock();
            changed.notify_one();
        }
    };
    std::thread first(player, 0);
    std::thread second(player, 1);
    first.join();
    second.join();
    EXPECT_EQ(token, 2 * kHandOffs);
}

TEST(LockCondition, NotifyAllWakesEveryWaiterAndTheLockIsHeldOnReturn)
{
    constexpr int kWaiters = 4;
    KZ::FairLock lock;
    KZ::LockCondition changed;
    bool open = false;
    int inside = 0;
    int most_inside = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            std::unique_lock<KZ::FairLock> guard(lock);
            changed.wait(guard, [&] { return open; });
            ++inside;  // under the lock: never two at once
            most_inside = std::max(most_inside, inside);
            std::this_thread::yield();
            --inside;
        });
    }
    {
        const std::lock_guard<KZ::FairLock> guard(lock);
        open = true;
    }
    changed.notify_all();
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(most_inside, 1);
}

TEST(LockCondition, TimedWaitGivesUpWithTheLockHeldAndReportsTheLastLook)
{
    KZ::FairLock lock;
    KZ::LockCondition changed;
    std::unique_lock<KZ::FairLock> guard(lock);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(changed.wait_until(guard, begun + std::chrono::milliseconds(20), [] { return false; }));
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(20));
    EXPECT_TRUE(guard.owns_lock());
    EXPECT_TRUE(changed.wait_until(guard, begun, [] { return true; }));
}

}  // namespace
