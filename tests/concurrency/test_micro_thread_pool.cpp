// Task order, arguments, failures and shutdown of KZ::MicroThreadPool.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Utilities/kz_micro_thread_pool.h"

namespace {

// A one-shot gate that tasks can wait on.
class Gate {
public:
    // Opening is one-way: nothing sets the flag back to false, so a wait() that comes after open()
    // returns without sleeping.
    void open()
    {
        {
            // The flag changes under the mutex that wait() holds while testing it. Otherwise a
            // waiter could see false, miss the notification and then sleep for good.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_open = true;
        }
        // Several tasks may wait on one gate, so all are woken. The guard is already gone, so they
        // needn't queue behind this thread for the mutex.
        m_signal.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // The predicate covers both a gate opened earlier and a spurious wakeup.
        m_signal.wait(guard, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_signal;
    bool m_open = false;
};

TEST(MicroThreadPool, SingleWorkerRunsTasksInSubmissionOrder)
{
    std::vector<int> order;
    {
        KZ::MicroThreadPool pool(1);
        for (int i = 0; i < 100; ++i) {
            pool.taskSubmit([&order](int value) { order.push_back(value); }, i);
        }
        // The vector has no lock: only the single worker appends, and stop() returns after that
        // worker has ended, so the reads below cannot race with it.
        pool.stop();
    }
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(MicroThreadPool, TasksKeepCopiesOfTheirArguments)
{
    KZ::MicroThreadPool pool(1);
    Gate gate;
    pool.taskSubmit([&gate] { gate.wait(); });  // keeps the worker busy while arguments change

    std::promise<std::tuple<size_t, int, unsigned long>> seen;
    std::vector<int> frame{1, 2, 3};
    int number = 5;
    const unsigned long mask = 0x10;
    pool.taskSubmit(
        [&seen](std::vector<int> data, int n, unsigned long m) { seen.set_value({data.size(), n, m}); },
        std::move(frame), number, mask);
    // The only worker is still held at the gate, so the second task cannot have run yet. Had the
    // pool kept a reference to number, the task would report 6 instead of 5.
    number = 6;
    gate.open();

    const auto result = seen.get_future().get();
    EXPECT_EQ(std::get<0>(result), 3u);
    EXPECT_EQ(std::get<1>(result), 5);
    EXPECT_EQ(std::get<2>(result), 0x10u);
}

TEST(MicroThreadPool, AllWorkersRunAtTheSameTime)
{
    constexpr int kWorkers = 4;
    KZ::MicroThreadPool pool(kWorkers);
    std::atomic<int> arrived{0};
    Gate all_arrived;
    std::vector<std::promise<void>> done(kWorkers);
    for (int i = 0; i < kWorkers; ++i) {
        pool.taskSubmit([&, i] {
            // The atomic increment hands each task a different value from 1 to 4, so exactly one
            // task sees 4 and opens the gate.
            if (++arrived == kWorkers) {
                all_arrived.open();
            }
            all_arrived.wait();  // would deadlock with fewer than kWorkers running workers
            done[i].set_value();
        });
    }
    for (auto& promise : done) {
        EXPECT_EQ(promise.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
}

TEST(MicroThreadPool, TasksOfConcurrentSubmittersRunOnceEachInTheirSubmittersOrder)
{
    constexpr int kSubmitters = 8;
    constexpr int kPerSubmitter = 2000;
    std::mutex mutex;
    // One list per submitter, because the interleaving between submitters is left open; only the
    // order within each list is checked.
    std::vector<std::vector<int>> ran(kSubmitters);
    {
        KZ::MicroThreadPool pool(1);  // one worker: tasks run in queue order
        std::vector<std::thread> submitters;
        for (int s = 0; s < kSubmitters; ++s) {
            submitters.emplace_back([&, s] {
                for (int i = 0; i < kPerSubmitter; ++i) {
                    pool.taskSubmit([&mutex, &ran, s, i] {
                        const std::lock_guard<std::mutex> guard(mutex);
                        ran[s].push_back(i);
                    });
                }
            });
        }
        // Joining inside the block puts all 8 * 2000 = 16000 tasks in the queue before the pool's
        // destructor starts, and no submitter can touch a destroyed pool.
        for (std::thread& submitter : submitters) {
            submitter.join();
        }
    }  // the pool's end runs every task queued
    for (int s = 0; s < kSubmitters; ++s) {
        // The size is asserted first because the loop indexes up to it; it also exposes lost or
        // repeated tasks.
        ASSERT_EQ(ran[s].size(), static_cast<size_t>(kPerSubmitter)) << "submitter " << s;
        for (int i = 0; i < kPerSubmitter; ++i) {
            ASSERT_EQ(ran[s][i], i) << "submitter " << s;
        }
    }
}

TEST(MicroThreadPool, AThrowingTaskLeavesThePoolWorking)
{
    KZ::MicroThreadPool pool(1);
    pool.taskSubmit([] { throw std::runtime_error("task failed"); });
    // An int is not a std::exception, so a handler for that type alone would let it escape the
    // worker thread and terminate the process.
    pool.taskSubmit([] { throw 42; });
    std::promise<int> next;
    pool.taskSubmit([&next] { next.set_value(7); });
    auto result = next.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), 7);
}

TEST(MicroThreadPool, StopRunsEveryQueuedTaskThenEndsAllWorkers)
{
    constexpr int kWorkers = 3;
    KZ::MicroThreadPool pool(kWorkers);
    Gate gate;
    std::atomic<int> ran{0};
    // These tasks come first and occupy all three workers, so the 50 behind them are still waiting
    // until the gate opens.
    for (int i = 0; i < kWorkers; ++i) {
        pool.taskSubmit([&] {
            gate.wait();
            ++ran;
        });
    }
    for (int i = 0; i < 50; ++i) {
        pool.taskSubmit([&] { ++ran; });
    }
    // stop() blocks until the held tasks finish, so another thread has to open the gate. The delay
    // makes it likely that stop() is already waiting by then; the total is 3 + 50 = 53 either way.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.open();
    });
    pool.stop();
    opener.join();
    EXPECT_EQ(ran.load(), kWorkers + 50);

    // A second stop returns at once; tasks submitted now never run.
    pool.stop();
    auto unrun = std::make_shared<int>(0);
    std::weak_ptr<int> watch = unrun;
    pool.taskSubmit([unrun, &ran] { ++ran; });
    // From here the closure's copy is the sole owner, so watch tells whether the pool still keeps
    // the task.
    unrun.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran.load(), kWorkers + 50);
    EXPECT_FALSE(watch.expired());  // still queued, unrun
}

TEST(MicroThreadPool, DestructionDropsTasksLeftAfterTheWorkersEnded)
{
    std::weak_ptr<int> watch;
    {
        KZ::MicroThreadPool pool(2);
        pool.stop();
        auto payload = std::make_shared<int>(1);
        watch = payload;
        // The local payload is destroyed before the pool, as it was declared later. After the
        // block only a surviving closure could keep watch alive.
        pool.taskSubmit([payload] {});
    }
    EXPECT_TRUE(watch.expired());
}

TEST(MicroThreadPool, DestructionWaitsForQueuedTasks)
{
    std::atomic<int> ran{0};
    {
        KZ::MicroThreadPool pool(2);
        for (int i = 0; i < 20; ++i) {
            pool.taskSubmit([&ran] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++ran;
            });
        }
    }
    // Twenty sleeps of 1 ms on two workers take about 10 ms at least, so tasks are still pending
    // when destruction begins.
    EXPECT_EQ(ran.load(), 20);
}

}  // namespace
