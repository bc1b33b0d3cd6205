// Frames per second and per-frame overhead of the in-process asynchronous
// runtime on the dummy device with no simulated inference time: what the
// runtime, the processor, the worker pool, the ordering stream and the device
// lock cost per frame. Arguments: submitting threads, frame bytes.
//
// The frame is JSON text (a string value) that the dummy device parses back;
// for image-sized frames that parse dominates. Frames borrow one prepared
// buffer, so the caller's copy is not measured.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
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

void BM_CoreRuntimeAsync(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    std::string text = frameText(static_cast<size_t>(state.range(1)));
    constexpr int frames_per_batch = 512;

    std::atomic<int64_t> delivered{0};
    KZ::CoreRuntimeAsync runtime(
        dummyModel(), [&delivered](json&&, const std::string&) { delivered.fetch_add(1, std::memory_order_relaxed); },
        64, 60000, false);

    const auto submit = [&](int count) {
        for (int i = 0; i < count; ++i) {
            KZ::BasicTensorVector frame(1);
            frame[0].alloc<char>(0, "", {text.size()}, KZ::BasicTensor::quant_params_t(), text.data());
            runtime.predict(frame, "frame");
        }
    };

    double wall_seconds = 0;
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
        runtime.wait();
        wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    state.SetItemsProcessed(delivered.load());
    state.counters["us_per_frame"] = wall_seconds * 1e6 / static_cast<double>(delivered.load());
}

BENCHMARK(BM_CoreRuntimeAsync)
    ->ArgNames({"threads", "bytes"})
    ->ArgsProduct({{1, 2, 4}, {16, 640 * 640 * 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
