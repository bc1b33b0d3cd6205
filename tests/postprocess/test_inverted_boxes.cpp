// One table of boxes whose corners come in the wrong order (a minimum beyond
// its maximum, or a negative size), put into one candidate of every decoder
// that takes its boxes from the model as they are: the inverted candidate is
// skipped like one holding a NaN, the frame's other candidate is reported as
// it would be alone, and no reported box is inverted. A box of no extent is
// still a box.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;

// Candidate B's box as the model gives it: in order, flat (no height), or with
// its y corners, its x corners or both swapped.
enum class Corners { Ordered, Flat, SwappedY, SwappedX, SwappedBoth };

const char* cornersName(Corners corners)
{
    switch (corners) {
    case Corners::Ordered: return "Ordered";
    case Corners::Flat: return "Flat";
    case Corners::SwappedY: return "SwappedY";
    case Corners::SwappedX: return "SwappedX";
    case Corners::SwappedBoth: return "SwappedBoth";
    }
    return "Unknown";
}

// B's (ymin, xmin, ymax, xmax) for the ordered box (y0, x0, y1, x1).
std::vector<float> cornersOf(Corners corners, float y0, float x0, float y1, float x1)
{
    switch (corners) {
    case Corners::Flat: return {y0, x0, y0, x1};
    case Corners::SwappedY: return {y1, x0, y0, x1};
    case Corners::SwappedX: return {y0, x1, y1, x0};
    case Corners::SwappedBoth: return {y1, x1, y0, x0};
    default: return {y0, x0, y1, x1};
    }
}

bool keptAsABox(Corners corners)
{
    return corners == Corners::Ordered || corners == Corners::Flat;
}

// --- YOLO on the accelerator's suppression: per class a count and that many
// (ymin, xmin, ymax, xmax, score) groups, normalised. A is class 0, B class 1.
json hailoRun(Corners corners)
{
    std::vector<float> data = {1, 0.1f, 0.2f, 0.3f, 0.4f, 0.6f, 1};
    for (const float value : cornersOf(corners, 0.5f, 0.5f, 0.9f, 0.9f)) {
        data.push_back(value);
    }
    data.push_back(0.9f);
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "output", {1, data.size()}, data));
    return kztest::factoryForward(kztest::detectionDocument("DetectionYoloHailo", 100, 100, 2), frame);
}

// --- YOLOv10: rows of xmin, ymin, xmax, ymax, score, class id.
json yoloV10Run(Corners corners)
{
    const std::vector<float> b = cornersOf(corners, 110, 100, 210, 200);
    const std::vector<float> rows = {10, 20, 30, 40, 0.6f, 0, b[1], b[0], b[3], b[2], 0.9f, 1};
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "output", {1, 2, 6}, rows));
    return kztest::factoryForward(kztest::detectionDocument("DetectionYoloV10", 640, 640, 2), frame);
}

// --- TFLite detection: normalised boxes (ymin, xmin, ymax, xmax), class ids, scores, count.
json tfliteRun(Corners corners)
{
    std::vector<float> boxes = {0.1f, 0.2f, 0.3f, 0.4f};
    for (const float value : cornersOf(corners, 0.5f, 0.5f, 0.9f, 0.9f)) {
        boxes.push_back(value);
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "boxes", {1, 2, 4}, boxes));
    frame.push_back(kztest::tensorOf<float>(1, "classes", {1, 2}, {0, 1}));
    frame.push_back(kztest::tensorOf<float>(2, "scores", {1, 2}, {0.6f, 0.9f}));
    frame.push_back(kztest::tensorOf<float>(3, "count", {1}, {2}));
    return kztest::factoryForward(kztest::detectionDocument("TFLiteDetection", 100, 100, 2), frame);
}

// --- Faces on a 16 x 16 input: rows of (dx, dy, w, h) and six keypoints
// against 14 anchors. A at anchor 0, B at anchor 13; a swapped corner is a
// negative size here, the only way a centre and a size invert a box.
json faceRun(Corners corners)
{
    std::vector<float> scores(14, 0.0f);
    std::vector<float> rows(14 * 16, 0.0f);
    scores[0] = 0.6f;
    scores[13] = 0.9f;
    rows[2] = 4;
    rows[3] = 4;
    const bool y_swapped = corners == Corners::SwappedY || corners == Corners::SwappedBoth;
    const bool x_swapped = corners == Corners::SwappedX || corners == Corners::SwappedBoth;
    rows[13 * 16 + 2] = x_swapped ? -4.0f : 4.0f;
    rows[13 * 16 + 3] = corners == Corners::Flat ? 0.0f : (y_swapped ? -4.0f : 4.0f);
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "boxes", {1, 14, 16}, rows));
    frame.push_back(kztest::tensorOf<float>(1, "scores", {1, 14, 1}, scores));
    return kztest::factoryForward(kztest::detectionDocument("FaceDetection", 16, 16, 1), frame);
}

struct Decoder {
    const char* name;
    json (*run)(Corners corners);
    double a_score;  // A's score as reported
};

const Decoder kDecoders[] = {
    {"YoloHailo", hailoRun, static_cast<double>(0.6f)},
    {"YoloV10", yoloV10Run, static_cast<double>(0.6f)},
    {"TFLite", tfliteRun, static_cast<double>(0.6f)},
    {"Face", faceRun, static_cast<double>(0.6f)},
};

struct Case {
    const Decoder* decoder;
    Corners corners;
};

std::string caseName(const Case& c)
{
    return std::string(c.decoder->name) + "_" + cornersName(c.corners);
}

void PrintTo(const Case& c, std::ostream* out)
{
    *out << caseName(c);
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (const Decoder& decoder : kDecoders) {
        for (const Corners corners :
             {Corners::Ordered, Corners::Flat, Corners::SwappedY, Corners::SwappedX, Corners::SwappedBoth}) {
            cases.push_back({&decoder, corners});
        }
    }
    return cases;
}

class InvertedBox : public ::testing::TestWithParam<Case> {};

TEST_P(InvertedBox, IsSkippedAndNoReportedBoxIsInverted)
{
    const Case& c = GetParam();
    const json result = c.decoder->run(c.corners);
    ASSERT_TRUE(result.is_array()) << result.dump();
    ASSERT_EQ(result.size(), keptAsABox(c.corners) ? 2u : 1u) << result.dump();
    bool a_found = false;
    for (const json& detection : result) {
        const std::vector<double> bbox = detection.at("bbox").get<std::vector<double>>();
        ASSERT_EQ(bbox.size(), 4u);
        EXPECT_LE(bbox[0], bbox[2]) << result.dump();
        EXPECT_LE(bbox[1], bbox[3]) << result.dump();
        a_found = a_found || detection.at("score").get<double>() == c.decoder->a_score;
    }
    EXPECT_TRUE(a_found) << result.dump();
}

INSTANTIATE_TEST_SUITE_P(Decoders, InvertedBox, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return caseName(info.param); });

}  // namespace
