// The mutex whose waiters spin briefly before they sleep.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Utilities/kz_spinning_mutex.h"

namespace {

using namespace std::chrono_literals;

// Updates that are not atomic stay whole under the lock, whether a waiter
// gets it while spinning or after sleeping (holders sometimes hold it longer
// than any spin).
TEST(SpinningMutex, ExcludesSpinnersAndSleepers)
{
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    KZ::SpinningMutex mutex;
    long long counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const std::lock_guard<KZ::SpinningMutex> guard(mutex);
                const long long seen = counter;
                if (t == 0 && i % 5000 == 0) {
                    std::this_thread::sleep_for(1ms);  // the others give up spinning
                }
                counter = seen + 1;
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(counter, static_cast<long long>(threads) * rounds);
}

TEST(SpinningMutex, TryLockFailsWhileHeldElsewhere)
{
    KZ::SpinningMutex mutex;
    std::unique_lock<KZ::SpinningMutex> held(mutex);
    EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());
    held.unlock();
    auto taken = std::async(std::launch::async, [&] {
        const bool got = mutex.try_lock();
        if (got) {
            mutex.unlock();
        }
        return got;
    });
    EXPECT_TRUE(taken.get());
}

}  // namespace
