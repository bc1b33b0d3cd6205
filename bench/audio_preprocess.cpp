// Whisper-style log-mel of 30 s of 16 kHz float audio (N 1, C 1, H 80,
// W 3000, NCHW) through the audio pre-processor, one thread.
// bench/audio_preprocess_vs_numpy.py writes the waveform, runs this program
// and times a vectorised numpy version of the same formulas in the same run.
//
// The waveform (float32 samples) comes from KZ_BENCH_AUDIO; when
// KZ_BENCH_AUDIO_OUT is set, the first result's floats are written there so
// that the script can compare the values.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Utilities/kz_model_parameters.h"

namespace {

using KZ::json;

void BM_WhisperLogMel(benchmark::State& state)
{
    const char* path = std::getenv("KZ_BENCH_AUDIO");
    if (path == nullptr) {
        state.SkipWithError("KZ_BENCH_AUDIO names no waveform file");
        return;
    }
    std::ifstream stream(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    const json document = {{"PRE_PROCESS", json::array({{{"InputType", "Audio"},
                                                          {"InputRawDataType", "KZ_FLT"},
                                                          {"InputWaveformSize", bytes.size() / sizeof(float)},
                                                          {"InputTensorLayout", "NCHW"},
                                                          {"InputN", 1},
                                                          {"InputC", 1},
                                                          {"InputH", 80},
                                                          {"InputW", 3000}}})}};
    KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
    std::vector<char> frame_bytes(bytes.begin(), bytes.end());
    const auto run = [&] {
        // The frame borrows the file's bytes, as a frame from a stream would hold them.
        KZ::BasicTensorVector input;
        input.emplace_back(0, "wave", KZ::BasicTensor::shape_t{frame_bytes.size()}, KZ_UINT8,
                           KZ::BasicTensor::quant_params_t(), frame_bytes.data());
        return preprocess.forward(std::move(input));
    };
    if (const char* out_path = std::getenv("KZ_BENCH_AUDIO_OUT")) {
        const KZ::BasicTensorVector output = run();
        std::ofstream(out_path, std::ios::binary)
            .write(static_cast<const char*>(output[0].m_data),
                   static_cast<std::streamsize>(output[0].m_linear_size * sizeof(float)));
    }
    for (auto _ : state) {
        KZ::BasicTensorVector output = run();
        benchmark::DoNotOptimize(output[0].m_data);
    }
}

BENCHMARK(BM_WhisperLogMel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
