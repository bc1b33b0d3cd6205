// Frames per second and per-frame overhead of the in-process asynchronous
// runtime on the dummy device with no simulated inference time: what the
// runtime, the processor, the worker pool, the ordering stream and the device
// lock cost per frame. Arguments: submitting threads, frame bytes.
//
// The frame is JSON text (a string value) that the dummy device parses back;
// for image-sized frames that parse dominates. Frames borrow one prepared
// buffer, so the caller's copy is not measured.
//
// BM_HandOffBaseline is the floor to compare against, in the same run: the
// same frames handed by the same submitting threads through a bare bounded
// queue to one consumer thread that calls a callback per frame.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_core_runtime.h"

namespace {

using KZ::json;

std::string dummyModel()
{
    const json document = {
        {"ConfigVersion", 13},
        {"Checksum", "bench"},
        {"DEVICE", json::array({{{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}}})},
        {"PRE_PROCESS", json::array({{{"InputType", "Tensor"}}})},
        {"MODEL_PARAMETERS", json::array({{{"ModelPath", "bench.bin"}}})},
        {"POST_PROCESS", json::array({{{"OutputPostprocessType", "None"}}})},
    };
    return document.dump();
}

// JSON text of exactly bytes characters: a quoted string.
std::string frameText(size_t bytes)
{
    return "\"" + std::string(bytes - 2, 'x') + "\"";
}

constexpr int frames_per_batch = 512;

// User and system time of every thread of this process.
double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Per iteration: a batch of frames (JSON text of the "bytes" argument,
// borrowed) split over the "threads" argument's submitting threads, each
// given to hand, then drain waits until every frame was delivered. Reports
// items per second, the wall-clock microseconds per frame, and the processor
// time per frame of every thread of the process (submitters, pool, device):
// on an edge host that is taken from pre- and post-processing and from the
// user's own program.
template <typename Hand, typename Drain>
void framesDrive(benchmark::State& state, const std::atomic<int64_t>& delivered, Hand hand, Drain drain)
{
    const int threads = static_cast<int>(state.range(0));
    std::string text = frameText(static_cast<size_t>(state.range(1)));
    const auto submit = [&](int count) {
        for (int i = 0; i < count; ++i) {
            KZ::BasicTensorVector frame(1);
            frame[0].alloc<char>(0, "", {text.size()}, KZ::BasicTensor::quant_params_t(), text.data());
            hand(std::move(frame));
        }
    };

    double wall_seconds = 0;
    const double cpu_before = processCpuSeconds();
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        std::vector<std::thread> submitters;
        for (int t = 1; t < threads; ++t) {
            submitters.emplace_back(submit, frames_per_batch / threads);
        }
        submit(frames_per_batch - (threads - 1) * (frames_per_batch / threads));
        for (auto& submitter : submitters) {
            submitter.join();
        }
        drain();
        wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    const double cpu_seconds = processCpuSeconds() - cpu_before;
    state.SetItemsProcessed(delivered.load());
    state.counters["us_per_frame"] = wall_seconds * 1e6 / static_cast<double>(delivered.load());
    state.counters["cpu_us_per_frame"] = cpu_seconds * 1e6 / static_cast<double>(delivered.load());
}

void BM_CoreRuntimeAsync(benchmark::State& state)
{
    std::atomic<int64_t> delivered{0};
    KZ::CoreRuntimeAsync runtime(
        dummyModel(), [&delivered](json&&, const std::string&) { delivered.fetch_add(1, std::memory_order_relaxed); },
        64, 60000, false);
    framesDrive(
        state, delivered, [&runtime](KZ::BasicTensorVector&& frame) { runtime.predict(frame, "frame"); },
        [&runtime] { runtime.wait(); });
}

BENCHMARK(BM_CoreRuntimeAsync)
    ->ArgNames({"threads", "bytes"})
    ->ArgsProduct({{1, 2, 4}, {16, 640 * 640 * 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A bare bounded queue with one consumer thread that calls the callback for
// every frame; pending() reaches 0 when every frame was handed over.
class HandOff {
public:
    template <typename Callback>
    HandOff(size_t capacity, Callback callback)
        : m_capacity(capacity), m_consumer([this, callback] { consume(callback); })
    {
    }

    ~HandOff()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stopping = true;
        }
        m_not_empty.notify_all();
        m_consumer.join();
    }

    void push(KZ::BasicTensorVector&& frame)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_not_full.wait(guard, [this] { return m_frames.size() < m_capacity; });
        m_frames.push_back(std::move(frame));
        ++m_pending;
        m_not_empty.notify_one();
    }

    void wait()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_idle.wait(guard, [this] { return m_pending == 0; });
    }

private:
    template <typename Callback>
    void consume(Callback callback)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            m_not_empty.wait(guard, [this] { return m_stopping || !m_frames.empty(); });
            if (m_frames.empty()) {
                return;
            }
            KZ::BasicTensorVector frame = std::move(m_frames.front());
            m_frames.pop_front();
            m_not_full.notify_one();
            guard.unlock();
            callback(frame);
            guard.lock();
            if (--m_pending == 0) {
                m_idle.notify_all();
            }
        }
    }

    const size_t m_capacity;
    std::mutex m_lock;
    std::condition_variable m_not_full;
    std::condition_variable m_not_empty;
    std::condition_variable m_idle;
    std::deque<KZ::BasicTensorVector> m_frames;
    size_t m_pending = 0;
    bool m_stopping = false;
    std::thread m_consumer;
};

void BM_HandOffBaseline(benchmark::State& state)
{
    std::atomic<int64_t> delivered{0};
    HandOff hand_off(64, [&delivered](const KZ::BasicTensorVector& frame) {
        benchmark::DoNotOptimize(frame.front().m_data);
        delivered.fetch_add(1, std::memory_order_relaxed);
    });
    framesDrive(
        state, delivered, [&hand_off](KZ::BasicTensorVector&& frame) { hand_off.push(std::move(frame)); },
        [&hand_off] { hand_off.wait(); });
}

BENCHMARK(BM_HandOffBaseline)
    ->ArgNames({"threads", "bytes"})
    ->ArgsProduct({{1, 2, 4}, {16}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
