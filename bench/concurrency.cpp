// Cost of the bounded queue under its fair lock, alone and with four threads,
// and of an uncontended inter-process mutex lock/unlock pair.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "Utilities/kz_file_lock.h"
#include "Utilities/kz_limited_queue.h"

namespace {

using IntQueue = KZ::LimitedQueue<int, KZ::FairLock>;

// One push and one pop per iteration on a queue shared by all benchmark threads.
void BM_LimitedQueuePushPop(benchmark::State& state)
{
    static std::unique_ptr<IntQueue> queue;
    if (state.thread_index() == 0) {
        queue = std::make_unique<IntQueue>(0, false);
    }
    // Threads start their timed loops together, after thread 0's set-up.
    for (auto _ : state) {
        queue->emplace_back(-1, nullptr, 1);
        int item = 0;
        queue->pop_front(item, -1);
        benchmark::DoNotOptimize(item);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["threads"] = state.threads();
    }
}
BENCHMARK(BM_LimitedQueuePushPop)->Threads(1)->Threads(4)->UseRealTime();

// Producers and consumers through a small bounded queue (2 of each).
void BM_LimitedQueueBoundedHandOver(benchmark::State& state)
{
    static std::unique_ptr<IntQueue> queue;
    if (state.thread_index() == 0) {
        queue = std::make_unique<IntQueue>(16, false);
    }
    const bool producer = state.thread_index() % 2 == 0;
    for (auto _ : state) {
        if (producer) {
            queue->emplace_back(-1, nullptr, 1);
        } else {
            int item = 0;
            queue->pop_front(item, -1);
            benchmark::DoNotOptimize(item);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimitedQueueBoundedHandOver)->Threads(4)->UseRealTime();

void BM_InterprocessMutexLockUnlock(benchmark::State& state, double timeout_ms)
{
    const std::string name = "/kz_mutex_bench_" + std::to_string(::getpid());
    {
        KZ::InterprocessMutex mutex(name);
        for (auto _ : state) {
            mutex.lock(timeout_ms);
            mutex.unlock();
        }
    }
    ::shm_unlink(name.c_str());
}
BENCHMARK_CAPTURE(BM_InterprocessMutexLockUnlock, wait, -1.0);
BENCHMARK_CAPTURE(BM_InterprocessMutexLockUnlock, try, 0.0);
BENCHMARK_CAPTURE(BM_InterprocessMutexLockUnlock, timed, 100.0);

}  // namespace

BENCHMARK_MAIN();
