// Ticket order and mutual exclusion of KZ::FairLock.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kz_fair_lock.h"

namespace {

void waitForTickets(const KZ::FairLock& lock, uint64_t count)
{
    while (lock.ticketsTaken() < count) {
        std::this_thread::yield();
    }
}

TEST(FairLock, GrantsTheLockInTheOrderOfAsking)
{
    KZ::FairLock lock;
    std::vector<std::string> order;
    std::vector<std::thread> threads;

    lock.lock();  // hold it so that everybody else queues up
    for (const std::string name : {"A", "B", "C", "D", "E"}) {
        const uint64_t before = lock.ticketsTaken();
        threads.emplace_back([&lock, &order, name] {
            std::lock_guard<KZ::FairLock> guard(lock);
            order.push_back(name);
        });
        waitForTickets(lock, before + 1);  // this thread has its ticket before the next one starts
    }
    lock.unlock();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
}

TEST(FairLock, ExcludesConcurrentHolders)
{
    KZ::FairLock lock;
    long counter = 0;
    constexpr int kThreads = 4;
    constexpr int kIterations = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIterations; ++i) {
                std::lock_guard<KZ::FairLock> guard(lock);
                const long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, kThreads * kIterations);
    EXPECT_EQ(lock.ticketsTaken(), static_cast<uint64_t>(kThreads * kIterations));
}

// Times the calling thread has gone to sleep so far.
long sleepsOfThisThread()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// Every holder keeps the lock long enough for the waiters behind it to fall
// asleep. A waiter far back in the line is woken for its own turn, not at
// every hand-over before it.
TEST(FairLock, ASleepingWaiterIsWokenForItsTurnOnly)
{
    KZ::FairLock lock;
    constexpr int kAhead = 6;
    const auto hold = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    lock.lock();
    std::vector<std::thread> ahead;
    for (int i = 0; i < kAhead; ++i) {
        const uint64_t before = lock.ticketsTaken();
        ahead.emplace_back([&] {
            std::lock_guard<KZ::FairLock> guard(lock);
            hold();
        });
        waitForTickets(lock, before + 1);
    }
    std::promise<long> sleeps;
    std::thread last([&] {
        const long before = sleepsOfThisThread();
        lock.lock();
        const long slept = sleepsOfThisThread() - before;
        lock.unlock();
        sleeps.set_value(slept);
    });
    waitForTickets(lock, kAhead + 2);
    hold();
    lock.unlock();
    for (std::thread& thread : ahead) {
        thread.join();
    }
    last.join();
    // Asleep once, perhaps twice after a spurious wake-up; woken at every
    // hand-over it would have slept once per holder ahead of it. The thread
    // sanitizer's runtime sleeps on locks of its own now and then, as the
    // threads ahead end.
#if defined(__SANITIZE_THREAD__)
    constexpr long kRuntimeSleeps = 2;
#else
    constexpr long kRuntimeSleeps = 0;
#endif
    EXPECT_LE(sleeps.get_future().get(), 2 + kRuntimeSleeps);
}

// Many waiters, holders that sometimes hold long enough for the others to
// stop spinning and fall asleep: every turn must reach its waiter, or the
// lock stalls for good.
TEST(FairLock, EveryQueuedWaiterGetsItsTurnWhenManySleep)
{
    KZ::FairLock lock;
    constexpr int kThreads = 12;
    constexpr int kIterations = 400;
    long counter = 0;
    std::vector<std::future<void>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < kIterations; ++i) {
                std::lock_guard<KZ::FairLock> guard(lock);
                ++counter;
                if ((i + t) % 50 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        }));
    }
    for (std::future<void>& thread : threads) {
        ASSERT_EQ(thread.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "a turn was lost";
    }
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kIterations);
}

}  // namespace
