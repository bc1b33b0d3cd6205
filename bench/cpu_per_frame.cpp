// Processor time per frame (every thread of the process, over the frames) of
// the in-process asynchronous runtime on the dummy device at simulated model
// times of 0, 1 and 5 ms, with 4 frames in flight: what the engine burns
// while it waits for a device. A device that takes milliseconds leaves the
// runtime's threads idle for most of each frame, and a thread that spins
// through such a gap burns a processor for nothing.
//
// BM_BareHops is the floor to compare against, in the same run: a bare
// program with the same hops (the submitting thread, a pool thread, a device
// thread that sleeps the model time, a delivery thread), joined by mutex and
// condition-variable queues, with the same number of frames in flight.
// bench/corvex_cpu_per_frame.py runs it beside the runtime driven from Python.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Core/kz_core_runtime.h"

namespace {

using KZ::json;

constexpr int frames_per_run = 1000;
constexpr size_t frames_in_flight = 4;

std::string dummyModel(int model_ms)
{
    const json document = {
        {"ConfigVersion", 13},
        {"Checksum", "bench"},
        {"DEVICE", json::array({{{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}, {"SimulateTime_ms", model_ms}}})},
        {"PRE_PROCESS", json::array({{{"InputType", "Tensor"}}})},
        {"MODEL_PARAMETERS", json::array({{{"ModelPath", "bench.bin"}}})},
        {"POST_PROCESS", json::array({{{"OutputPostprocessType", "None"}}})},
    };
    return document.dump();
}

// User and system time of every thread of this process.
double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs run_frames (which submits frames_per_run frames and waits for every
// result) once per iteration and reports the wall-clock and the processor
// microseconds per frame.
template <typename RunFrames>
void framesMeasure(benchmark::State& state, RunFrames run_frames)
{
    double wall_seconds = 0;
    double cpu_seconds = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        const double cpu_before = processCpuSeconds();
        const auto begin = std::chrono::steady_clock::now();
        run_frames();
        wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        cpu_seconds += processCpuSeconds() - cpu_before;
        frames += frames_per_run;
    }
    state.SetItemsProcessed(frames);
    state.counters["us_per_frame"] = wall_seconds * 1e6 / static_cast<double>(frames);
    state.counters["cpu_us_per_frame"] = cpu_seconds * 1e6 / static_cast<double>(frames);
    state.counters["cores"] = cpu_seconds / wall_seconds;
}

void BM_RuntimeFrames(benchmark::State& state)
{
    std::atomic<int64_t> delivered{0};
    KZ::CoreRuntimeAsync runtime(
        dummyModel(static_cast<int>(state.range(0))),
        [&delivered](json&& result, const std::string&) {
            benchmark::DoNotOptimize(result);
            delivered.fetch_add(1, std::memory_order_relaxed);
        },
        frames_in_flight, 60000, false);
    std::string text = "[1]";
    const auto submit = [&](int count) {
        for (int i = 0; i < count; ++i) {
            KZ::BasicTensorVector frame(1);
            frame[0].alloc<char>(0, "", {text.size()}, KZ::BasicTensor::quant_params_t(), text.data());
            runtime.predict(frame, "frame");
        }
        runtime.wait();
    };
    submit(static_cast<int>(frames_in_flight) * 2);  // the first frame sets up the device
    framesMeasure(state, [&] { submit(frames_per_run); });
}

BENCHMARK(BM_RuntimeFrames)->ArgName("model_ms")->Arg(0)->Arg(1)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A mutex + condition-variable queue of frame numbers between two threads.
class Hop {
public:
    void push(int frame)
    {
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            m_frames.push_back(frame);
        }
        m_pushed.notify_one();
    }

    // The next frame; nothing once closed and empty.
    std::optional<int> pop()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_pushed.wait(guard, [this] { return m_closed || !m_frames.empty(); });
        if (m_frames.empty()) {
            return std::nullopt;
        }
        const int frame = m_frames.front();
        m_frames.pop_front();
        return frame;
    }

    void close()
    {
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            m_closed = true;
        }
        m_pushed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_pushed;
    std::deque<int> m_frames;
    bool m_closed = false;
};

// Places for frames in flight: the submitter takes one, the delivery gives it back.
class Places {
public:
    explicit Places(size_t count) : m_free(count) {}

    void take()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_given_back.wait(guard, [this] { return m_free > 0; });
        --m_free;
    }

    void giveBack()
    {
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            ++m_free;
        }
        m_given_back.notify_all();
    }

    void awaitAll(size_t count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_given_back.wait(guard, [&] { return m_free == count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_given_back;
    size_t m_free;
};

// Submitter -> pool thread -> device thread (sleeps the model time) ->
// delivery thread, which counts the result and gives its place back.
class BareHops {
public:
    explicit BareHops(int model_ms)
        : m_model_time(std::chrono::milliseconds(model_ms)),
          m_pool([this] { forward(m_to_pool, m_to_device, std::chrono::milliseconds(0)); }),
          m_device([this] { forward(m_to_device, m_to_delivery, m_model_time); }),
          m_delivery([this] { deliver(); })
    {
    }

    ~BareHops()
    {
        m_to_pool.close();
        m_pool.join();
        m_to_device.close();
        m_device.join();
        m_to_delivery.close();
        m_delivery.join();
    }

    BareHops(const BareHops&) = delete;
    BareHops& operator=(const BareHops&) = delete;

    void run(int frames)
    {
        for (int frame = 0; frame < frames; ++frame) {
            m_places.take();
            m_to_pool.push(frame);
        }
        m_places.awaitAll(frames_in_flight);
    }

private:
    void forward(Hop& from, Hop& to, std::chrono::milliseconds work)
    {
        while (const std::optional<int> frame = from.pop()) {
            if (work.count() > 0) {
                std::this_thread::sleep_for(work);
            }
            to.push(*frame);
        }
    }

    void deliver()
    {
        while (const std::optional<int> frame = m_to_delivery.pop()) {
            benchmark::DoNotOptimize(*frame);
            m_places.giveBack();
        }
    }

    const std::chrono::milliseconds m_model_time;
    Places m_places{frames_in_flight};
    Hop m_to_pool;
    Hop m_to_device;
    Hop m_to_delivery;
    std::thread m_pool;
    std::thread m_device;
    std::thread m_delivery;
};

void BM_BareHops(benchmark::State& state)
{
    BareHops hops(static_cast<int>(state.range(0)));
    hops.run(static_cast<int>(frames_in_flight) * 2);
    framesMeasure(state, [&] { hops.run(frames_per_run); });
}

BENCHMARK(BM_BareHops)->ArgName("model_ms")->Arg(0)->Arg(1)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
