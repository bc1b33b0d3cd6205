// JPEG frames of a model's input size to float32 model inputs through the
// image pre-processor: (a) decode + scale 1/255, NHWC; (b) decode + mean/std,
// NCHW. bench/image_preprocess_vs_opencv.py writes the JPEGs, runs this
// program on one thread and times cv2.imdecode + numpy on the same files.
//
// The JPEG files come from the environment: KZ_BENCH_JPEG_640 (640x640) and
// KZ_BENCH_JPEG_1080 (1920x1080).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Utilities/kz_model_parameters.h"

namespace {

using KZ::json;

struct Frame {
    const char* variable;
    json shape;
};

const Frame g_square{"KZ_BENCH_JPEG_640", json::array({1, 640, 640, 3})};
const Frame g_full_hd{"KZ_BENCH_JPEG_1080", json::array({1, 1080, 1920, 3})};

json scaleNhwc(const Frame& frame)
{
    return {{"InputShape", frame.shape}, {"InputScaleEn", true}, {"InputTensorLayout", "NHWC"}};
}

json meanStdNchw(const Frame& frame)
{
    return {{"InputShape", frame.shape},
            {"InputScaleEn", true},
            {"InputNormMean", {0.485, 0.456, 0.406}},
            {"InputNormStd", {0.229, 0.224, 0.225}},
            {"InputTensorLayout", "NCHW"}};
}

void BM_JpegToFloat(benchmark::State& state, const Frame& frame, json (*entry)(const Frame&))
{
    const char* path = std::getenv(frame.variable);
    if (path == nullptr) {
        state.SkipWithError((std::string(frame.variable) + " names no JPEG file").c_str());
        return;
    }
    std::ifstream stream(path, std::ios::binary);
    std::vector<uint8_t> jpeg((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    const json document = {{"PRE_PROCESS", json::array({entry(frame)})}};
    KZ::Preprocess preprocess{KZ::ModelParamsReadAccess(document)};
    for (auto _ : state) {
        // The frame borrows the file's bytes, as a frame from a stream would hold them.
        KZ::BasicTensorVector input;
        input.emplace_back(0, "frame", KZ::BasicTensor::shape_t{jpeg.size()}, KZ_UINT8,
                           KZ::BasicTensor::quant_params_t(), jpeg.data());
        KZ::BasicTensorVector output = preprocess.forward(std::move(input));
        benchmark::DoNotOptimize(output[0].m_data);
    }
}

BENCHMARK_CAPTURE(BM_JpegToFloat, a_scale_nhwc_640x640, g_square, scaleNhwc)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JpegToFloat, b_mean_std_nchw_640x640, g_square, meanStdNchw)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JpegToFloat, a_scale_nhwc_1920x1080, g_full_hd, scaleNhwc)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JpegToFloat, b_mean_std_nchw_1920x1080, g_full_hd, meanStdNchw)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
