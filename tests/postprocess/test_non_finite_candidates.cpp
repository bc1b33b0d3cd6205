// One table of non-finite values (NaN, +infinity, -infinity) put into one
// value (coordinate, score, angle, keypoint, mask coefficient) of one
// candidate, run against every decoder that reads such values: the spoiled
// candidate is skipped, the frame's other candidate is reported as it would
// be alone, and no number of the result is NaN or infinite.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/postprocess/postprocess_test_helpers.h"
#include "tests/postprocess/segmentation_yolov8_test_helpers.h"

namespace {

using KZ::json;

enum class Spoil { Coordinate, Score, Angle, Keypoint, MaskCoefficient };

const char* spoilName(Spoil spoil)
{
    switch (spoil) {
    case Spoil::Coordinate: return "Coordinate";
    case Spoil::Score: return "Score";
    case Spoil::Angle: return "Angle";
    case Spoil::Keypoint: return "Keypoint";
    case Spoil::MaskCoefficient: return "MaskCoefficient";
    }
    return "Unknown";
}

struct NonFinite {
    const char* name;
    float value;
};

const NonFinite kNonFinite[] = {
    {"Nan", std::numeric_limits<float>::quiet_NaN()},
    {"PlusInfinity", std::numeric_limits<float>::infinity()},
    {"MinusInfinity", -std::numeric_limits<float>::infinity()},
};

// The frame of every decoder holds two candidates far apart: A (class 0)
// and B (class 1, scoring higher). `value`, when given, replaces the value
// of kind `spoil` of candidate B.
using Value = std::optional<float>;

struct Decoder {
    const char* name;
    std::vector<Spoil> spoils;  // the kinds of value the decoder reads per candidate
    json (*run)(Spoil spoil, Value value);
    // Checks a result: with B spoiled only A is there, else both are.
    void (*expect)(const json& result, bool b_spoiled);
};

bool numbersFinite(const json& value)
{
    if (value.is_number_float()) {
        return std::isfinite(value.get<double>());
    }
    if (value.is_structured()) {
        for (const json& item : value) {
            if (!numbersFinite(item)) {
                return false;
            }
        }
    }
    return true;
}

std::multiset<int> categoriesOf(const json& result)
{
    std::multiset<int> categories;
    for (const json& detection : result) {
        categories.insert(detection.at("category_id").get<int>());
    }
    return categories;
}

void expectBox(const json& detection, const std::vector<double>& bbox)
{
    const std::vector<double> got = detection.at("bbox").get<std::vector<double>>();
    ASSERT_EQ(got.size(), bbox.size());
    for (size_t i = 0; i < bbox.size(); ++i) {
        EXPECT_NEAR(got[i], bbox[i], 1e-4) << "bbox entry " << i;
    }
}

// A list of detections: B spoiled, A alone with its box; else A and B.
void expectDetections(const json& result, bool b_spoiled, const std::vector<double>& box_a)
{
    ASSERT_TRUE(result.is_array()) << result.dump();
    if (!b_spoiled) {
        EXPECT_EQ(categoriesOf(result), (std::multiset<int>{0, 1})) << result.dump();
        return;
    }
    ASSERT_EQ(result.size(), 1u) << result.dump();
    EXPECT_EQ(result[0].at("category_id"), 0);
    expectBox(result[0], box_a);
}

// A plate reading of the characters "0" (A) and "1" (B), left to right.
void expectReading(const json& result, bool b_spoiled)
{
    ASSERT_EQ(result.size(), 1u) << result.dump();
    EXPECT_EQ(result[0].at("label"), b_spoiled ? "0" : "01");
}

// --- YOLOv10: rows of xmin, ymin, xmax, ymax, score, class id.
json yoloV10Run(Spoil spoil, Value value)
{
    std::vector<float> rows = {10, 20, 30, 40, 0.6f, 0, 100, 110, 200, 210, 0.9f, 1};
    if (value) {
        rows[6 + (spoil == Spoil::Score ? 4 : 0)] = *value;
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "output", {1, 2, 6}, rows));
    return kztest::factoryForward(kztest::detectionDocument("DetectionYoloV10", 640, 640, 2), frame);
}

void yoloV10Expect(const json& result, bool b_spoiled)
{
    expectDetections(result, b_spoiled, {10, 20, 30, 40});
}

// --- TFLite detection: normalised boxes (ymin, xmin, ymax, xmax), class ids, scores, count.
json tfliteRun(Spoil spoil, Value value)
{
    std::vector<float> boxes = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.5f, 0.9f, 0.9f};
    std::vector<float> scores = {0.6f, 0.9f};
    if (value) {
        (spoil == Spoil::Score ? scores[1] : boxes[4]) = *value;
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "boxes", {1, 2, 4}, boxes));
    frame.push_back(kztest::tensorOf<float>(1, "classes", {1, 2}, {0, 1}));
    frame.push_back(kztest::tensorOf<float>(2, "scores", {1, 2}, scores));
    frame.push_back(kztest::tensorOf<float>(3, "count", {1}, {2}));
    return kztest::factoryForward(kztest::detectionDocument("TFLiteDetection", 100, 100, 2), frame);
}

void tfliteExpect(const json& result, bool b_spoiled)
{
    expectDetections(result, b_spoiled, {0.2f * 100.0f, 0.1f * 100.0f, 0.4f * 100.0f, 0.3f * 100.0f});
}

// --- SSD-style: float anchors (y, x, h, w), uint8 encodings all zero (the
// anchor itself), uint8 class logits with scale 0.1 and zero point 128. The
// class bytes cannot hold a non-finite value; the anchors can.
json ssdRun(Spoil /*spoil*/, Value value)
{
    std::vector<float> anchors = {0.2f, 0.3f, 0.2f, 0.2f, 0.7f, 0.7f, 0.2f, 0.2f};
    if (value) {
        anchors[4] = *value;
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "anchors", {8}, anchors));
    frame.push_back(kztest::tensorOf<uint8_t>(1, "boxes", {1, 2, 4}, {}, 1.0, 0));
    frame.push_back(kztest::tensorOf<uint8_t>(2, "classes", {1, 2, 2}, {148, 0, 0, 158}, 0.1, 128));
    return kztest::factoryForward(kztest::detectionDocument("Detection", 100, 100, 2), frame);
}

void ssdExpect(const json& result, bool b_spoiled)
{
    expectDetections(result, b_spoiled, {20, 10, 40, 30});
}

// --- YOLO on the accelerator's suppression: per class a count and that many
// (ymin, xmin, ymax, xmax, score) groups, normalised.
json hailoRun(Spoil spoil, Value value)
{
    std::vector<float> data = {1, 0.1f, 0.2f, 0.3f, 0.4f, 0.6f, 1, 0.5f, 0.5f, 0.9f, 0.9f, 0.9f};
    if (value) {
        data[spoil == Spoil::Score ? 11 : 7] = *value;
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "output", {1, 12}, data));
    return kztest::factoryForward(kztest::detectionDocument("DetectionYoloHailo", 100, 100, 2), frame);
}

void hailoExpect(const json& result, bool b_spoiled)
{
    expectDetections(result, b_spoiled, {0.2f * 100.0, 0.1f * 100.0, 0.4f * 100.0, 0.3f * 100.0});
}

// --- Anchor-based YOLO: one head on a 64 x 64 input, stride 32, three
// anchors per cell; rows of x, y, w, h, objectness and two class logits.
// A is row 0 (cell 0, anchor 10 x 13), B row 11 (cell (1, 1), anchor 33 x 23).
json anchorYoloDocument(const char* type)
{
    return kztest::detectionDocument(type, 64, 64, 2,
                                     {{"OutputYoloStrides", {32}}, {"OutputYoloAnchors", {{{10, 13}, {16, 30}, {33, 23}}}}});
}

KZ::BasicTensorVector anchorYoloFrame(Spoil spoil, Value value)
{
    std::vector<float> rows(12 * 7, -20.0f);
    const std::vector<float> a = {0, 0, 0, 0, 5, 5, -20};
    std::vector<float> b = {0, 0, 0, 0, 5, -20, 6};
    if (value) {
        b[spoil == Spoil::Score ? 6 : 0] = *value;
    }
    std::copy(a.begin(), a.end(), rows.begin());
    std::copy(b.begin(), b.end(), rows.begin() + 11 * 7);
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "head", {1, 12, 7}, rows));
    return frame;
}

json anchorYoloRun(Spoil spoil, Value value)
{
    KZ::BasicTensorVector frame = anchorYoloFrame(spoil, value);
    return kztest::factoryForward(anchorYoloDocument("DetectionYolo"), frame);
}

void anchorYoloExpect(const json& result, bool b_spoiled)
{
    // Centre (2 * 0.5 - 0.5) * 32 = 16; half sizes 2 * 0.25 * 10 and 2 * 0.25 * 13.
    expectDetections(result, b_spoiled, {11, 9.5, 21, 22.5});
}

json yoloPlatesRun(Spoil spoil, Value value)
{
    KZ::BasicTensorVector frame = anchorYoloFrame(spoil, value);
    return kztest::factoryForward(anchorYoloDocument("DetectionYoloPlates"), frame);
}

// --- YOLOv8, concatenated: [1, 4 + 2, 2] channel-major, cx, cy, w, h and
// two class probabilities per anchor.
KZ::BasicTensorVector yoloV8Frame(Spoil spoil, Value value)
{
    std::vector<float> a = {100, 50, 20, 40, 0.6f, 0};
    std::vector<float> b = {300, 300, 20, 40, 0, 0.9f};
    if (value) {
        b[spoil == Spoil::Score ? 5 : 0] = *value;
    }
    std::vector<float> data(12);
    for (size_t channel = 0; channel < 6; ++channel) {
        data[channel * 2] = a[channel];
        data[channel * 2 + 1] = b[channel];
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "output", {1, 6, 2}, data));
    return frame;
}

json yoloV8Run(Spoil spoil, Value value)
{
    KZ::BasicTensorVector frame = yoloV8Frame(spoil, value);
    return kztest::factoryForward(kztest::detectionDocument("DetectionYoloV8", 640, 640, 2), frame);
}

void yoloV8Expect(const json& result, bool b_spoiled)
{
    expectDetections(result, b_spoiled, {90, 30, 110, 70});
}

json yoloV8PlatesRun(Spoil spoil, Value value)
{
    KZ::BasicTensorVector frame = yoloV8Frame(spoil, value);
    return kztest::factoryForward(kztest::detectionDocument("DetectionYoloV8Plates", 640, 640, 2), frame);
}

// --- DAMO-YOLO (split YOLOv8 heads, anchor point at the cell corner): one
// head of 8 x 8 cells on a 64 x 64 input, one bin per side (distance 1 stride),
// two class logits. A in cell (2, 2), B in cell (5, 5).
json damoYoloRun(Spoil spoil, Value value)
{
    std::vector<float> boxes(64 * 4, 1.0f);
    std::vector<float> classes(64 * 2, -20.0f);
    classes[18 * 2 + 0] = 5.0f;
    classes[45 * 2 + 1] = 6.0f;
    if (value) {
        (spoil == Spoil::Score ? classes[45 * 2 + 1] : boxes[45 * 4 + 0]) = *value;
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "box", {1, 64, 4}, boxes));
    frame.push_back(kztest::tensorOf<float>(1, "cls", {1, 64, 2}, classes));
    return kztest::factoryForward(
        kztest::detectionDocument("DetectionDamoYolo", 64, 64, 2, {{"OutputYoloRegMax", 1}}), frame);
}

void damoYoloExpect(const json& result, bool b_spoiled)
{
    expectDetections(result, b_spoiled, {8, 8, 24, 24});
}

// --- YOLOv8 oriented boxes: three heads (8 x 8, 4 x 4, 2 x 2 cells on a
// 64 x 64 input) of a box (one bin per side), a class and an angle tensor.
// A in cell (2, 2) of the first head, B in cell (5, 5), both at angle 0.
json obbRun(Spoil spoil, Value value)
{
    KZ::BasicTensorVector frame;
    for (uint64_t head = 0; head < 3; ++head) {
        const uint64_t cells = 64 >> (2 * head);
        std::vector<float> boxes(cells * 4, 1.0f);
        std::vector<float> classes(cells * 2, -20.0f);
        std::vector<float> angles(cells, 0.0f);
        if (head == 0) {
            classes[18 * 2 + 0] = 5.0f;
            classes[45 * 2 + 1] = 6.0f;
            if (value) {
                switch (spoil) {
                case Spoil::Score: classes[45 * 2 + 1] = *value; break;
                case Spoil::Angle: angles[45] = *value; break;
                default: boxes[45 * 4 + 0] = *value; break;
                }
            }
        }
        const int32_t id = static_cast<int32_t>(3 * head);
        frame.push_back(kztest::tensorOf<float>(id, "box", {1, cells, 4}, boxes));
        frame.push_back(kztest::tensorOf<float>(id + 1, "cls", {1, cells, 2}, classes));
        frame.push_back(kztest::tensorOf<float>(id + 2, "angle", {1, cells, 1}, angles));
    }
    return kztest::factoryForward(
        kztest::detectionDocument("DetectionYoloV8OBB", 64, 64, 2, {{"OutputYoloRegMax", 1}}), frame);
}

void obbExpect(const json& result, bool b_spoiled)
{
    // Centre (2 + 0.5) * 8 = 20, sides 2 strides.
    expectDetections(result, b_spoiled, {12, 12, 28, 28});
    if (b_spoiled && result.size() == 1) {
        EXPECT_EQ(result[0].at("angle"), 0.0);
    }
}

// --- YOLOv8 instance segmentation on a 64 x 64 input: A in cell (2, 2) and
// B in cell (5, 5) of the stride-8 head, each side one stride.
json segmentationRun(Spoil spoil, Value value)
{
    kztest::SegModel model(64, 64);
    model.detect(0, 2, 2, 0, 5.0f, {1, 1, 1, 1}, std::vector<float>(32, 0.0f));
    model.detect(0, 5, 5, 1, 6.0f, {1, 1, 1, 1}, std::vector<float>(32, 0.0f));
    if (value) {
        const uint64_t cell = 5 * 8 + 5;
        switch (spoil) {
        case Spoil::Score: model.cls[0][cell * 2 + 1] = *value; break;
        case Spoil::MaskCoefficient: model.coef[0][cell * 32 + 3] = *value; break;
        default: model.box[0][cell * 4 * 16 + 0] = *value; break;
        }
    }
    KZ::BasicTensorVector frame = model.frame();
    return kztest::factoryForward(kztest::segDocument(64, 64), frame);
}

void segmentationExpect(const json& result, bool b_spoiled)
{
    expectDetections(result, b_spoiled, {12, 12, 28, 28});
}

// --- Faces on a 16 x 16 input: 14 anchors (8 of stride 8, 6 of stride 16).
// A at anchor 0 (centre 4, 4), B at anchor 13 (centre 8, 8) shifted by 4,
// both 4 x 4 with six keypoints at their centres. With a softmax over the
// anchors, A and B score logits 3 and 4.
json faceFrameRun(Spoil spoil, Value value, bool softmax)
{
    std::vector<float> scores(14, 0.0f);
    std::vector<float> rows(14 * 16, 0.0f);
    scores[0] = softmax ? 3.0f : 0.6f;
    scores[13] = softmax ? 4.0f : 0.9f;
    const std::vector<float> a = {0, 0, 4, 4};
    const std::vector<float> b = {4, 4, 4, 4};
    std::copy(a.begin(), a.end(), rows.begin());
    std::copy(b.begin(), b.end(), rows.begin() + 13 * 16);
    for (size_t k = 0; k < 6; ++k) {
        rows[13 * 16 + 4 + 2 * k] = 4;
        rows[13 * 16 + 5 + 2 * k] = 4;
    }
    if (value) {
        switch (spoil) {
        case Spoil::Score: scores[13] = *value; break;
        case Spoil::Keypoint: rows[13 * 16 + 4 + 2 * 3 + 1] = *value; break;
        default: rows[13 * 16 + 0] = *value; break;
        }
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "boxes", {1, 14, 16}, rows));
    frame.push_back(kztest::tensorOf<float>(1, "scores", {1, 14, 1}, scores));
    const json post = softmax ? json{{"OutputSoftmaxEn", true}, {"OutputConfThreshold", 0.1}} : json::object();
    return kztest::factoryForward(kztest::detectionDocument("FaceDetection", 16, 16, 1, post), frame);
}

json faceRun(Spoil spoil, Value value)
{
    return faceFrameRun(spoil, value, false);
}

json faceSoftmaxRun(Spoil spoil, Value value)
{
    return faceFrameRun(spoil, value, true);
}

// The face of A comes last (the lower score) or alone.
const json& faceA(const json& result, bool b_spoiled)
{
    const json& a = result[b_spoiled ? 0 : 1];
    EXPECT_EQ(a.at("bbox"), json({2, 2, 6, 6}));
    EXPECT_EQ(a.at("landmarks").size(), 6u);
    return a;
}

void faceExpect(const json& result, bool b_spoiled)
{
    ASSERT_TRUE(result.is_array()) << result.dump();
    ASSERT_EQ(result.size(), b_spoiled ? 1u : 2u) << result.dump();
    EXPECT_DOUBLE_EQ(faceA(result, b_spoiled).at("score").get<double>(), 0.6f);
}

// Whether B's score took part in the softmax depends on what was spoiled;
// A's probability is that of a softmax in any case.
void faceSoftmaxExpect(const json& result, bool b_spoiled)
{
    ASSERT_TRUE(result.is_array()) << result.dump();
    ASSERT_EQ(result.size(), b_spoiled ? 1u : 2u) << result.dump();
    const double score = faceA(result, b_spoiled).at("score").get<double>();
    const double with_b = std::exp(3.0) / (std::exp(3.0) + std::exp(4.0) + 12.0);
    const double without_b = std::exp(3.0) / (std::exp(3.0) + 12.0);
    EXPECT_TRUE(std::fabs(score - with_b) < 1e-6 || std::fabs(score - without_b) < 1e-6) << score;
}

// --- Hand landmarks: one hand per frame, so B is the only candidate.
json handRun(Spoil spoil, Value value)
{
    std::vector<float> frame_coords(63, 10.0f);
    float presence = 0.9f;
    if (value) {
        (spoil == Spoil::Score ? presence : frame_coords[3 * 4]) = *value;
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(10, "coords", {1, 63}, frame_coords));
    frame.push_back(kztest::tensorOf<float>(11, "presence", {1, 1}, {presence}));
    frame.push_back(kztest::tensorOf<float>(12, "handedness", {1, 1}, {0.25f}));
    frame.push_back(kztest::tensorOf<float>(13, "world", {1, 63}, std::vector<float>(63, -0.5f)));
    return kztest::factoryForward(
        kztest::detectionDocument("HandDetection", 224, 224, 1, {{"PostProcessorInputs", {10, 11, 12, 13}}}), frame);
}

void handExpect(const json& result, bool b_spoiled)
{
    ASSERT_TRUE(result.is_array()) << result.dump();
    ASSERT_EQ(result.size(), b_spoiled ? 0u : 1u) << result.dump();
    if (!b_spoiled) {
        EXPECT_DOUBLE_EQ(result[0].at("score").get<double>(), 0.9f);
    }
}

const Decoder kDecoders[] = {
    {"YoloV10", {Spoil::Coordinate, Spoil::Score}, yoloV10Run, yoloV10Expect},
    {"TFLite", {Spoil::Coordinate, Spoil::Score}, tfliteRun, tfliteExpect},
    {"Ssd", {Spoil::Coordinate}, ssdRun, ssdExpect},
    {"YoloHailo", {Spoil::Coordinate, Spoil::Score}, hailoRun, hailoExpect},
    {"AnchorYolo", {Spoil::Coordinate, Spoil::Score}, anchorYoloRun, anchorYoloExpect},
    {"YoloPlates", {Spoil::Coordinate, Spoil::Score}, yoloPlatesRun, expectReading},
    {"YoloV8", {Spoil::Coordinate, Spoil::Score}, yoloV8Run, yoloV8Expect},
    {"YoloV8Plates", {Spoil::Coordinate, Spoil::Score}, yoloV8PlatesRun, expectReading},
    {"DamoYolo", {Spoil::Coordinate, Spoil::Score}, damoYoloRun, damoYoloExpect},
    {"YoloV8Obb", {Spoil::Coordinate, Spoil::Score, Spoil::Angle}, obbRun, obbExpect},
    {"SegmentationYoloV8", {Spoil::Coordinate, Spoil::Score, Spoil::MaskCoefficient}, segmentationRun,
     segmentationExpect},
    {"Face", {Spoil::Coordinate, Spoil::Score, Spoil::Keypoint}, faceRun, faceExpect},
    {"FaceSoftmax", {Spoil::Score}, faceSoftmaxRun, faceSoftmaxExpect},
    {"Hand", {Spoil::Score, Spoil::Keypoint}, handRun, handExpect},
};

struct Case {
    const Decoder* decoder;
    Spoil spoil;
    NonFinite value;
};

std::string caseName(const Case& c)
{
    return std::string(c.decoder->name) + "_" + spoilName(c.spoil) + "_" + c.value.name;
}

void PrintTo(const Case& c, std::ostream* out)
{
    *out << caseName(c);
}

void PrintTo(const Decoder* decoder, std::ostream* out)
{
    *out << decoder->name;
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (const Decoder& decoder : kDecoders) {
        for (const Spoil spoil : decoder.spoils) {
            for (const NonFinite& value : kNonFinite) {
                cases.push_back({&decoder, spoil, value});
            }
        }
    }
    return cases;
}

class NonFiniteCandidate : public ::testing::TestWithParam<Case> {};

TEST_P(NonFiniteCandidate, IsSkippedAndTheOtherCandidateReported)
{
    const Case& c = GetParam();
    const json result = c.decoder->run(c.spoil, c.value.value);
    c.decoder->expect(result, true);
    EXPECT_TRUE(numbersFinite(result)) << result.dump();
}

INSTANTIATE_TEST_SUITE_P(Decoders, NonFiniteCandidate, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return caseName(info.param); });

// The frames themselves: unspoiled, every decoder reports both candidates,
// so the table above sees the spoiled one go, not a frame that finds nothing.
class NonFiniteCandidateFrames : public ::testing::TestWithParam<const Decoder*> {};

TEST_P(NonFiniteCandidateFrames, ReportBothCandidatesWhenNothingIsSpoiled)
{
    const Decoder& decoder = *GetParam();
    const json result = decoder.run(decoder.spoils.front(), std::nullopt);
    decoder.expect(result, false);
    EXPECT_TRUE(numbersFinite(result)) << result.dump();
}

std::vector<const Decoder*> allDecoders()
{
    std::vector<const Decoder*> decoders;
    for (const Decoder& decoder : kDecoders) {
        decoders.push_back(&decoder);
    }
    return decoders;
}

INSTANTIATE_TEST_SUITE_P(Decoders, NonFiniteCandidateFrames, ::testing::ValuesIn(allDecoders()),
                         [](const ::testing::TestParamInfo<const Decoder*>& info) {
                             return std::string(info.param->name);
                         });

}  // namespace
