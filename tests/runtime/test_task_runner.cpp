// The task runner's worker pool and job numbering.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "Core/kz_task_runner.h"
#include "tests/runtime/runtime_test_support.h"
#include "Utilities/kz_micro_thread_pool.h"


// Checks how many workers the runner's pool gets, how long its threads live, and how jobs are
// numbered. The lifetime tests count the process's threads before and after a runner's scope, so a
// thread started elsewhere meanwhile would upset them. The job counter belongs to the whole
// process, so the numbering test measures from the first id it draws.
TEST(CoreTaskRunner, WorkerCountIsHalfTheHardwareThreadsAndAtLeastTwo)
{
    // Integer division rounds down, so 5 gives 2 and 6 is the first count above the minimum. The
    // standard lets hardware_concurrency return 0 when the count is unknown.
    const std::pair<unsigned, size_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2},
                                                 {6, 3}, {7, 3}, {16, 8}, {17, 8}, {128, 64}};
    for (const auto& [hardware, workers] : cases) {
        EXPECT_EQ(KZ::CoreTaskRunner::workerCountFor(hardware), workers) << hardware << " hardware threads";
    }
}

TEST(CoreTaskRunner, StartsItsWorkersAndJoinsThemWhenDestroyed)
{
    const size_t before = kzrt::threadCount();
    // Declared outside the block because queued tasks still increment it while the runner is being
    // destroyed.
    std::atomic<int> ran{0};
    {
        KZ::CoreTaskRunner runner;
        EXPECT_EQ(kzrt::threadCount(), before + KZ::CoreTaskRunner::workerCountFor(std::thread::hardware_concurrency()));
        for (int i = 0; i < 50; ++i) {
            runner.pool()->taskSubmit([&ran] { ++ran; });
        }
    }
    EXPECT_EQ(ran.load(), 50) << "tasks queued before the runner went away still ran";
    EXPECT_EQ(kzrt::threadCountSettledAt(before), before);
}

TEST(CoreTaskRunner, PoolOutlivingTheRunnerHasNoWorkers)
{
    std::shared_ptr<KZ::MicroThreadPool> pool;
    const size_t before = kzrt::threadCount();
    {
        KZ::CoreTaskRunner runner;
        pool = runner.pool();
    }
    EXPECT_EQ(kzrt::threadCountSettledAt(before), before) << "a processor's reference keeps the object, not the threads";
}

TEST(CoreTaskRunner, JobIdsAreConsecutiveAndUniqueAcrossThreads)
{
    const int32_t first = KZ::CoreTaskRunner::jobIdNext();
    EXPECT_GE(first, 1);
    constexpr int threads = 8;
    constexpr int per_thread = 500;
    // Sized before the threads start, so each thread touches only its own inner vector and no lock
    // is needed.
    std::vector<std::vector<int32_t>> taken(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&taken, t] {
            for (int i = 0; i < per_thread; ++i) {
                taken[t].push_back(KZ::CoreTaskRunner::jobIdNext());
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    std::set<int32_t> all;
    for (const auto& ids : taken) {
        all.insert(ids.begin(), ids.end());
    }
    ASSERT_EQ(all.size(), size_t(threads * per_thread)) << "no id given twice";
    // With 4000 distinct ids, a lowest of first + 1 and a highest of first + 4000 leave no room
    // for a gap.
    EXPECT_EQ(*all.begin(), first + 1);
    EXPECT_EQ(*all.rbegin(), first + threads * per_thread);
}
