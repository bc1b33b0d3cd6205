// YOLOv8 detection post-processing on a 1x84x8400 float32 output (80
// classes, about 2% of the anchors above the threshold, boxes in clusters):
// the whole forward with fast and with regular suppression, beside the
// decoding alone. bench/yolov8_postprocess_vs_opencv.py compares the same
// forward with numpy and OpenCV.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8.h"
#include "Utilities/kz_model_parameters.h"

namespace {

constexpr uint64_t kClasses = 80;
constexpr uint64_t kAnchors = 8400;

// Builds the output row by row, not anchor by anchor: value r of anchor a is at r * kAnchors + a.
// Rows 0 to 3 hold centre x, centre y and the two box sizes, and class c is row 4 + c, so class 2
// of anchor 10 is at 6 * 8400 + 10 = 50410. The fixed seed gives all three benchmarks the same
// data.
std::vector<float> clusteredOutput()
{
    std::mt19937 rng(2024);
    // The score ranges leave a gap around the 0.3 threshold set in document(): low stays under
    // 0.25 and high starts at 0.35, so background scores never become candidates.
    std::uniform_real_distribution<float> centre(80, 560), size(20, 120), low(0, 0.25f), high(0.35f, 1.0f),
        unit(0, 1);
    std::normal_distribution<float> spread(0, 15);
    // Twelve centres for 8400 anchors put about 700 anchors around each, with offsets that are
    // small beside most box sizes, so candidates overlap and suppression has work to do.
    std::vector<std::pair<float, float>> clusters(12);
    for (auto& cluster : clusters) {
        cluster = {centre(rng), centre(rng)};
    }
    std::vector<float> data((4 + kClasses) * kAnchors);
    for (uint64_t a = 0; a < kAnchors; ++a) {
        const auto& cluster = clusters[rng() % clusters.size()];
        data[a] = cluster.first + spread(rng);
        data[kAnchors + a] = cluster.second + spread(rng);
        data[2 * kAnchors + a] = size(rng);
        data[3 * kAnchors + a] = size(rng);
        for (uint64_t c = 0; c < kClasses; ++c) {
            data[(4 + c) * kAnchors + a] = low(rng);
        }
        // Picks about 168 of the 8400 anchors and overwrites one random class score of each, so a
        // picked anchor has exactly one class above the threshold.
        if (unit(rng) < 0.02f) {
            data[(4 + rng() % kClasses) * kAnchors + a] = high(rng);
        }
    }
    return data;
}

// The two forward benchmarks differ only in UseRegularNMS; everything else must stay equal for
// their times to be comparable.
KZ::json document(bool regular)
{
    return {{"ConfigVersion", 2},
            {"PRE_PROCESS", KZ::json::array({{{"InputType", "Image"}, {"InputH", 640}, {"InputW", 640}, {"InputC", 3}}})},
            {"POST_PROCESS", KZ::json::array({{{"OutputPostprocessType", "DetectionYoloV8"},
                                               {"OutputNumClasses", kClasses},
                                               {"OutputConfThreshold", 0.3},
                                               {"OutputNMSThreshold", 0.5},
                                               {"MaxDetections", 300},
                                               {"UseRegularNMS", regular}}})}};
}

// The output tensor borrows the prepared data, as a runtime's output would.
KZ::BasicTensorVector frameOf(std::vector<float>& data)
{
    KZ::BasicTensorVector frame;
    // The shape has to describe exactly the 84 * 8400 = 705600 floats of data, and data must
    // outlive the returned frame, which points into it.
    frame.emplace_back(0, "output0", KZ::BasicTensor::shape_t{1, 4 + kClasses, kAnchors}, KZ_FLT,
                       KZ::BasicTensor::quant_params_t(), data.data());
    return frame;
}

// Data and post-processor are prepared once, outside the timed loop. The frame is rebuilt in each
// iteration because forward() takes it as a modifiable argument; that costs a tensor description,
// not a copy of the floats.
void forward(benchmark::State& state, bool regular)
{
    std::vector<float> data = clusteredOutput();
    const KZ::json params = document(regular);
    auto postprocessor = KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(params));
    size_t detections = 0;
    for (auto _ : state) {
        KZ::BasicTensorVector frame = frameOf(data);
        detections = postprocessor->forward(frame).size();
    }
    state.counters["detections"] = static_cast<double>(detections);
}

void BM_YoloV8ForwardFastNMS(benchmark::State& state) { forward(state, false); }
void BM_YoloV8ForwardRegularNMS(benchmark::State& state) { forward(state, true); }

// Uses the concrete class in order to call inputDataProcess() directly, after configure() has
// given it the parameters.
void BM_YoloV8DecodeOnly(benchmark::State& state)
{
    std::vector<float> data = clusteredOutput();
    const KZ::json params = document(false);
    KZ::DetectionPostprocessYoloV8 yolo;
    yolo.configure(KZ::ModelParamsReadAccess(params));
    // Declared outside the loop so that the number of boxes can still be read for the counter
    // afterwards.
    std::vector<KZ::NMS::BoxCornerEnc> boxes;
    std::vector<float> scores;
    for (auto _ : state) {
        KZ::BasicTensorVector frame = frameOf(data);
        yolo.inputDataProcess(frame, boxes, scores);
        benchmark::DoNotOptimize(boxes.data());
    }
    state.counters["candidates"] = static_cast<double>(boxes.size());
}

}  // namespace

BENCHMARK(BM_YoloV8ForwardFastNMS);
BENCHMARK(BM_YoloV8ForwardRegularNMS);
BENCHMARK(BM_YoloV8DecodeOnly);
BENCHMARK_MAIN();
