// One table of boxes, put into candidate B of every decoder that reports
// boxes, in each form the decoder's box takes: a box with a negative size, a
// non-finite size, wholly outside the picture or touching it only from
// outside is skipped (never reordered, nor clamped into a box of no extent on
// an edge); a box inside is reported as it is and one partly outside clamped
// to the picture. The frame's other candidate, A, is reported as it would be
// alone. Expected boxes follow from the geometry put in, not from a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/postprocess/postprocess_test_helpers.h"
#include "tests/postprocess/segmentation_yolov8_test_helpers.h"

namespace {

using KZ::json;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

enum class Kind {
    Inside,
    PartlyOutside,
    NegativeWidth,
    NegativeHeight,
    NegativeBoth,
    NanSize,
    InfiniteSize,
    FarOutside,
    EdgeOnly,
};

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Inside: return "Inside";
    case Kind::PartlyOutside: return "PartlyOutside";
    case Kind::NegativeWidth: return "NegativeWidth";
    case Kind::NegativeHeight: return "NegativeHeight";
    case Kind::NegativeBoth: return "NegativeBoth";
    case Kind::NanSize: return "NanSize";
    case Kind::InfiniteSize: return "InfiniteSize";
    case Kind::FarOutside: return "FarOutside";
    case Kind::EdgeOnly: return "EdgeOnly";
    }
    return "Unknown";
}

const Kind kAllKinds[] = {Kind::Inside,       Kind::PartlyOutside, Kind::NegativeWidth,
                          Kind::NegativeHeight, Kind::NegativeBoth,  Kind::NanSize,
                          Kind::InfiniteSize, Kind::FarOutside,    Kind::EdgeOnly};

// B by its centre and size in pixels of a W x H picture. On a 640 x 640
// picture NegativeBoth is the anchor (320, 320, -100, -60) and FarOutside
// the centre (5000, -3000).
struct Geometry {
    float cx;
    float cy;
    float w;
    float h;
};

Geometry geometryOf(Kind kind, float W, float H)
{
    switch (kind) {
    case Kind::PartlyOutside: return {W, 0.75f * H, 0.25f * W, 0.125f * H};
    case Kind::NegativeWidth: return {0.75f * W, 0.75f * H, -0.25f * W, 0.125f * H};
    case Kind::NegativeHeight: return {0.75f * W, 0.75f * H, 0.25f * W, -0.125f * H};
    case Kind::NegativeBoth: return {0.5f * W, 0.5f * H, -0.15625f * W, -0.09375f * H};
    case Kind::NanSize: return {0.75f * W, 0.75f * H, kNan, 0.125f * H};
    case Kind::InfiniteSize: return {0.75f * W, 0.75f * H, kInfinity, 0.125f * H};
    case Kind::FarOutside: return {7.8125f * W, -4.6875f * H, 0.25f * W, 0.125f * H};
    case Kind::EdgeOnly: return {1.125f * W, 0.75f * H, 0.25f * W, 0.125f * H};  // x from W to 1.25 W
    default: return {0.75f * W, 0.75f * H, 0.25f * W, 0.125f * H};
    }
}

// What a correct decoder reports for B given by its centre and size: nothing
// unless the box is in the picture, else its corners clamped to the picture.
std::optional<std::vector<double>> geometryExpected(Kind kind, double W, double H, bool clamped = true)
{
    if (kind != Kind::Inside && kind != Kind::PartlyOutside) {
        return std::nullopt;
    }
    const Geometry g = geometryOf(kind, static_cast<float>(W), static_cast<float>(H));
    const auto clamp = [clamped](double v, double limit) { return clamped ? std::clamp(v, 0.0, limit) : v; };
    return std::vector<double>{clamp(g.cx - g.w / 2.0, W), clamp(g.cy - g.h / 2.0, H), clamp(g.cx + g.w / 2.0, W),
                               clamp(g.cy + g.h / 2.0, H)};
}

// Corners (ymin, xmin, ymax, xmax) of B, divided by `unit` (the picture side
// for normalised boxes).
std::vector<float> cornersOf(const Geometry& g, float unit)
{
    return {(g.cy - g.h / 2) / unit, (g.cx - g.w / 2) / unit, (g.cy + g.h / 2) / unit, (g.cx + g.w / 2) / unit};
}

enum class Result { Detections, Reading };

struct Decoder {
    const char* name;
    std::vector<Kind> kinds;  // the kinds its box form can express
    json (*run)(Kind kind);
    std::optional<std::vector<double>> (*expected_b)(Kind kind);  // nullopt: B skipped
    std::vector<double> box_a;
    Result result;
};

// --- YOLOv10 (640 x 640): rows of corners xmin, ymin, xmax, ymax, score, class id.
json yoloV10Run(Kind kind)
{
    const std::vector<float> b = cornersOf(geometryOf(kind, 640, 640), 1.0f);
    const std::vector<float> rows = {10, 20, 30, 40, 0.6f, 0, b[1], b[0], b[3], b[2], 0.9f, 1};
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "output", {1, 2, 6}, rows));
    return kztest::factoryForward(kztest::detectionDocument("DetectionYoloV10", 640, 640, 2), frame);
}

std::optional<std::vector<double>> expected640(Kind kind)
{
    return geometryExpected(kind, 640, 640);
}

// --- TFLite (100 x 100): normalised corners, class ids, scores, count.
json tfliteRun(Kind kind)
{
    std::vector<float> boxes = {0.1f, 0.2f, 0.3f, 0.4f};
    for (const float v : cornersOf(geometryOf(kind, 100, 100), 100.0f)) {
        boxes.push_back(v);
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "boxes", {1, 2, 4}, boxes));
    frame.push_back(kztest::tensorOf<float>(1, "classes", {1, 2}, {0, 1}));
    frame.push_back(kztest::tensorOf<float>(2, "scores", {1, 2}, {0.6f, 0.9f}));
    frame.push_back(kztest::tensorOf<float>(3, "count", {1}, {2}));
    return kztest::factoryForward(kztest::detectionDocument("TFLiteDetection", 100, 100, 2), frame);
}

std::optional<std::vector<double>> expected100(Kind kind)
{
    return geometryExpected(kind, 100, 100);
}

// --- YOLO on the accelerator's suppression (100 x 100): per class a count
// and (ymin, xmin, ymax, xmax, score) groups, normalised.
json hailoRun(Kind kind)
{
    std::vector<float> data = {1, 0.1f, 0.2f, 0.3f, 0.4f, 0.6f, 1};
    for (const float v : cornersOf(geometryOf(kind, 100, 100), 100.0f)) {
        data.push_back(v);
    }
    data.push_back(0.9f);
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "output", {1, data.size()}, data));
    return kztest::factoryForward(kztest::detectionDocument("DetectionYoloHailo", 100, 100, 2), frame);
}

// --- SSD-style (100 x 100): B's anchor (centre y, centre x, height, width,
// normalised) with encodings of zero is B's box.
json ssdRun(Kind kind)
{
    const Geometry g = geometryOf(kind, 100, 100);
    const std::vector<float> anchors = {0.2f, 0.3f, 0.2f, 0.2f, g.cy / 100, g.cx / 100, g.h / 100, g.w / 100};
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "anchors", {8}, anchors));
    frame.push_back(kztest::tensorOf<uint8_t>(1, "boxes", {1, 2, 4}, {}, 1.0, 0));
    frame.push_back(kztest::tensorOf<uint8_t>(2, "classes", {1, 2, 2}, {148, 0, 0, 158}, 0.1, 128));
    return kztest::factoryForward(kztest::detectionDocument("Detection", 100, 100, 2), frame);
}

// --- YOLOv8 and DAMO-YOLO, concatenated (640 x 640): [1, 4 + 2, 2]
// channel-major, cx, cy, w, h and two class probabilities per anchor.
KZ::BasicTensorVector concatenatedFrame(Kind kind)
{
    const Geometry g = geometryOf(kind, 640, 640);
    const std::vector<float> a = {100, 50, 20, 40, 0.6f, 0};
    const std::vector<float> b = {g.cx, g.cy, g.w, g.h, 0, 0.9f};
    std::vector<float> data(12);
    for (size_t channel = 0; channel < 6; ++channel) {
        data[channel * 2] = a[channel];
        data[channel * 2 + 1] = b[channel];
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "output", {1, 6, 2}, data));
    return frame;
}

json yoloV8Run(Kind kind)
{
    KZ::BasicTensorVector frame = concatenatedFrame(kind);
    return kztest::factoryForward(kztest::detectionDocument("DetectionYoloV8", 640, 640, 2), frame);
}

json damoYoloRun(Kind kind)
{
    KZ::BasicTensorVector frame = concatenatedFrame(kind);
    return kztest::factoryForward(kztest::detectionDocument("DetectionDamoYolo", 640, 640, 2), frame);
}

json yoloV8PlatesRun(Kind kind)
{
    KZ::BasicTensorVector frame = concatenatedFrame(kind);
    return kztest::factoryForward(kztest::detectionDocument("DetectionYoloV8Plates", 640, 640, 2), frame);
}

// --- YOLOv8 pose, concatenated (640 x 640): cx, cy, w, h, two class
// probabilities and 17 keypoints of three values (all 0) per anchor.
json poseRun(Kind kind)
{
    const Geometry g = geometryOf(kind, 640, 640);
    const uint64_t channels = 4 + 2 + 17 * 3;
    std::vector<float> data(channels * 2, 0.0f);
    const std::vector<float> a = {100, 50, 20, 40, 0.6f, 0};
    const std::vector<float> b = {g.cx, g.cy, g.w, g.h, 0, 0.9f};
    for (size_t channel = 0; channel < 6; ++channel) {
        data[channel * 2] = a[channel];
        data[channel * 2 + 1] = b[channel];
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "output0", {1, channels, 2}, data));
    return kztest::factoryForward(kztest::detectionDocument("PoseDetectionYoloV8", 640, 640, 2), frame);
}

// --- Faces (16 x 16): B at anchor 13 (centre 8, 8), rows of (dx, dy, w, h)
// and six keypoints; the face decoder reports whole pixels, unclamped.
json faceRun(Kind kind)
{
    const Geometry g = geometryOf(kind, 16, 16);
    std::vector<float> scores(14, 0.0f);
    std::vector<float> rows(14 * 16, 0.0f);
    scores[0] = 0.6f;
    scores[13] = 0.9f;
    rows[2] = 4;
    rows[3] = 4;
    rows[13 * 16 + 0] = g.cx - 8;
    rows[13 * 16 + 1] = g.cy - 8;
    rows[13 * 16 + 2] = g.w;
    rows[13 * 16 + 3] = g.h;
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "boxes", {1, 14, 16}, rows));
    frame.push_back(kztest::tensorOf<float>(1, "scores", {1, 14, 1}, scores));
    return kztest::factoryForward(kztest::detectionDocument("FaceDetection", 16, 16, 1), frame);
}

std::optional<std::vector<double>> faceExpected(Kind kind)
{
    return geometryExpected(kind, 16, 16, false);
}

// --- Anchor-based YOLO (64 x 64, one stride-32 head of 2 x 2 cells, anchors
// 10 x 13, 16 x 30, 33 x 23): rows of x, y, w, h logits, objectness and two
// class logits; the centre is (2 sigmoid(x) - 0.5 + column) x 32, the size
// (2 sigmoid(w))^2 x anchor. A is row 0 (cell 0, anchor 0). B is row 11
// (cell (1, 1), anchor 2), logits 0: centre (48, 48), 33 x 23, partly outside;
// FarOutside puts B at row 2 (cell 0, anchor 2) with logits -20: a box of
// almost no size about (-16, -16); NegativeWidth gives anchor 2 a width of -33.
json anchorYoloRunAs(Kind kind, const char* type)
{
    std::vector<float> rows(12 * 7, -20.0f);
    const std::vector<float> a = {0, 0, 0, 0, 5, 5, -20};
    std::vector<float> b = {0, 0, 0, 0, 5, -20, 6};
    size_t b_row = 11;
    if (kind == Kind::NanSize) {
        b[2] = kNan;
    } else if (kind == Kind::FarOutside) {
        b = {-20, -20, -20, -20, 5, -20, 6};
        b_row = 2;
    }
    std::copy(a.begin(), a.end(), rows.begin());
    std::copy(b.begin(), b.end(), rows.begin() + static_cast<long>(b_row * 7));
    const json anchors = kind == Kind::NegativeWidth ? json{{{10, 13}, {16, 30}, {-33, 23}}}
                                                     : json{{{10, 13}, {16, 30}, {33, 23}}};
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "head", {1, 12, 7}, rows));
    return kztest::factoryForward(
        kztest::detectionDocument(type, 64, 64, 2, {{"OutputYoloStrides", {32}}, {"OutputYoloAnchors", anchors}}),
        frame);
}

json anchorYoloRun(Kind kind)
{
    return anchorYoloRunAs(kind, "DetectionYolo");
}

json yoloPlatesRun(Kind kind)
{
    return anchorYoloRunAs(kind, "DetectionYoloPlates");
}

std::optional<std::vector<double>> anchorYoloExpected(Kind kind)
{
    if (kind != Kind::PartlyOutside) {
        return std::nullopt;
    }
    return std::vector<double>{48 - 16.5, 48 - 11.5, 64, 48 + 11.5};
}

// --- Split YOLOv8 heads (64 x 64, one head of 8 x 8 cells, one bin per side,
// distances in strides of 8). Distances are clamped at 0, so a size is never
// negative, and the box holds its anchor point: with the point at the cell's
// centre (YOLOv8) no box is wholly outside; at its corner (DAMO-YOLO) a box
// of cell (0, 0) may lie left of and above the picture, touching it only
// there (EdgeOnly). A in cell (2, 2); B in cell (5, 5) with all distances 1,
// or in cell (7, 7) with right and bottom distances 3 (PartlyOutside).
struct SplitB {
    uint64_t cell;
    float distances[4];  // left, top, right, bottom
};

SplitB splitB(Kind kind)
{
    switch (kind) {
    case Kind::PartlyOutside: return {63, {1, 1, 3, 3}};
    case Kind::NanSize: return {45, {1, 1, kNan, 1}};
    case Kind::InfiniteSize: return {45, {1, 1, kInfinity, 1}};
    case Kind::EdgeOnly: return {0, {1, 1, 0, 0}};
    default: return {45, {1, 1, 1, 1}};
    }
}

json splitRun(Kind kind, const char* type)
{
    const SplitB b = splitB(kind);
    std::vector<float> boxes(64 * 4, 1.0f);
    std::vector<float> classes(64 * 2, -20.0f);
    classes[18 * 2 + 0] = 5.0f;
    classes[b.cell * 2 + 1] = 6.0f;
    std::copy(std::begin(b.distances), std::end(b.distances), boxes.begin() + static_cast<long>(b.cell * 4));
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "box", {1, 64, 4}, boxes));
    frame.push_back(kztest::tensorOf<float>(1, "cls", {1, 64, 2}, classes));
    return kztest::factoryForward(kztest::detectionDocument(type, 64, 64, 2, {{"OutputYoloRegMax", 1}}), frame);
}

json yoloV8SplitRun(Kind kind)
{
    return splitRun(kind, "DetectionYoloV8");
}

json damoSplitRun(Kind kind)
{
    return splitRun(kind, "DetectionDamoYolo");
}

// Anchor point at the cell centre: cell (5, 5) spans 36 .. 52, cell (7, 7)
// with distances 1 and 3 spans 52 .. 84, clamped to 64.
std::optional<std::vector<double>> centredSplitExpected(Kind kind)
{
    switch (kind) {
    case Kind::Inside: return std::vector<double>{36, 36, 52, 52};
    case Kind::PartlyOutside: return std::vector<double>{52, 52, 64, 64};
    default: return std::nullopt;
    }
}

// Anchor point at the cell corner: cell (5, 5) spans 32 .. 48, cell (7, 7)
// 48 .. 80, clamped to 64; cell (0, 0) with distances 1, 1, 0, 0 spans -8 .. 0.
std::optional<std::vector<double>> damoSplitExpected(Kind kind)
{
    switch (kind) {
    case Kind::Inside: return std::vector<double>{32, 32, 48, 48};
    case Kind::PartlyOutside: return std::vector<double>{48, 48, 64, 64};
    default: return std::nullopt;
    }
}

// --- YOLOv8 oriented boxes (64 x 64): three heads (8 x 8, 4 x 4, 2 x 2
// cells) of box, class and angle; B at angle 0 as in the split heads.
json obbRun(Kind kind)
{
    const SplitB b = splitB(kind);
    KZ::BasicTensorVector frame;
    for (uint64_t head = 0; head < 3; ++head) {
        const uint64_t cells = 64 >> (2 * head);
        std::vector<float> boxes(cells * 4, 1.0f);
        std::vector<float> classes(cells * 2, -20.0f);
        std::vector<float> angles(cells, 0.0f);
        if (head == 0) {
            classes[18 * 2 + 0] = 5.0f;
            classes[b.cell * 2 + 1] = 6.0f;
            std::copy(std::begin(b.distances), std::end(b.distances), boxes.begin() + static_cast<long>(b.cell * 4));
        }
        const int32_t id = static_cast<int32_t>(3 * head);
        frame.push_back(kztest::tensorOf<float>(id, "box", {1, cells, 4}, boxes));
        frame.push_back(kztest::tensorOf<float>(id + 1, "cls", {1, cells, 2}, classes));
        frame.push_back(kztest::tensorOf<float>(id + 2, "angle", {1, cells, 1}, angles));
    }
    return kztest::factoryForward(
        kztest::detectionDocument("DetectionYoloV8OBB", 64, 64, 2, {{"OutputYoloRegMax", 1}}), frame);
}

// --- YOLOv8 instance segmentation (64 x 64, 16 bins a side): B as in the
// split heads, its distances as one dominant bin.
json segmentationRun(Kind kind)
{
    kztest::SegModel model(64, 64);
    model.detect(0, 2, 2, 0, 5.0f, {1, 1, 1, 1}, std::vector<float>(32, 0.0f));
    if (kind == Kind::PartlyOutside) {
        model.detect(0, 7, 7, 1, 6.0f, {1, 1, 3, 3}, std::vector<float>(32, 0.0f));
    } else {
        model.detect(0, 5, 5, 1, 6.0f, {1, 1, 1, 1}, std::vector<float>(32, 0.0f));
    }
    if (kind == Kind::NanSize || kind == Kind::InfiniteSize) {
        model.box[0][45 * 4 * 16 + 2 * 16 + 1] = kind == Kind::NanSize ? kNan : kInfinity;
    }
    KZ::BasicTensorVector frame = model.frame();
    return kztest::factoryForward(kztest::segDocument(64, 64), frame);
}

const std::vector<Kind> kEveryKind(std::begin(kAllKinds), std::end(kAllKinds));
const std::vector<Kind> kAnchorYoloKinds = {Kind::PartlyOutside, Kind::NegativeWidth, Kind::NanSize,
                                            Kind::FarOutside};
const std::vector<Kind> kCentredSplitKinds = {Kind::Inside, Kind::PartlyOutside, Kind::NanSize, Kind::InfiniteSize};
const std::vector<Kind> kDamoSplitKinds = {Kind::Inside, Kind::PartlyOutside, Kind::NanSize, Kind::InfiniteSize,
                                           Kind::EdgeOnly};

const Decoder kDecoders[] = {
    {"YoloV10", kEveryKind, yoloV10Run, expected640, {10, 20, 30, 40}, Result::Detections},
    {"TFLite", kEveryKind, tfliteRun, expected100, {20, 10, 40, 30}, Result::Detections},
    {"YoloHailo", kEveryKind, hailoRun, expected100, {20, 10, 40, 30}, Result::Detections},
    {"Ssd", kEveryKind, ssdRun, expected100, {20, 10, 40, 30}, Result::Detections},
    {"YoloV8", kEveryKind, yoloV8Run, expected640, {90, 30, 110, 70}, Result::Detections},
    {"DamoYolo", kEveryKind, damoYoloRun, expected640, {90, 30, 110, 70}, Result::Detections},
    {"YoloV8Plates", kEveryKind, yoloV8PlatesRun, expected640, {}, Result::Reading},
    {"PoseYoloV8", kEveryKind, poseRun, expected640, {90, 30, 110, 70}, Result::Detections},
    {"Face", kEveryKind, faceRun, faceExpected, {2, 2, 6, 6}, Result::Detections},
    {"AnchorYolo", kAnchorYoloKinds, anchorYoloRun, anchorYoloExpected, {11, 9.5, 21, 22.5}, Result::Detections},
    {"YoloPlates", kAnchorYoloKinds, yoloPlatesRun, anchorYoloExpected, {}, Result::Reading},
    {"YoloV8Split", kCentredSplitKinds, yoloV8SplitRun, centredSplitExpected, {12, 12, 28, 28},
     Result::Detections},
    {"DamoYoloSplit", kDamoSplitKinds, damoSplitRun, damoSplitExpected, {8, 8, 24, 24}, Result::Detections},
    {"YoloV8Obb", kCentredSplitKinds, obbRun, centredSplitExpected, {12, 12, 28, 28}, Result::Detections},
    {"SegmentationYoloV8", kCentredSplitKinds, segmentationRun, centredSplitExpected, {12, 12, 28, 28},
     Result::Detections},
};

struct Case {
    const Decoder* decoder;
    Kind kind;
};

std::string caseName(const Case& c)
{
    return std::string(c.decoder->name) + "_" + kindName(c.kind);
}

void PrintTo(const Case& c, std::ostream* out)
{
    *out << caseName(c);
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (const Decoder& decoder : kDecoders) {
        for (const Kind kind : decoder.kinds) {
            cases.push_back({&decoder, kind});
        }
    }
    return cases;
}

bool boxNear(const json& detection, const std::vector<double>& bbox)
{
    const std::vector<double> got = detection.at("bbox").get<std::vector<double>>();
    if (got.size() != bbox.size()) {
        return false;
    }
    for (size_t i = 0; i < bbox.size(); ++i) {
        if (!(std::fabs(got[i] - bbox[i]) <= 1e-3)) {
            return false;
        }
    }
    return true;
}

class BoxInPicture : public ::testing::TestWithParam<Case> {};

TEST_P(BoxInPicture, IsReportedClampedOrSkipped)
{
    const Case& c = GetParam();
    const json result = c.decoder->run(c.kind);
    const std::optional<std::vector<double>> b = c.decoder->expected_b(c.kind);
    ASSERT_TRUE(result.is_array()) << result.dump();
    if (c.decoder->result == Result::Reading) {
        // A plate reading of the characters "0" (A) and "1" (B), left to right.
        ASSERT_EQ(result.size(), 1u) << result.dump();
        EXPECT_EQ(result[0].at("label"), b ? "01" : "0") << result.dump();
        return;
    }
    // A as it would be alone, and B where it is in the picture, nothing else.
    ASSERT_EQ(result.size(), b ? 2u : 1u) << result.dump();
    const auto a_at = std::find_if(result.begin(), result.end(),
                                   [&](const json& detection) { return boxNear(detection, c.decoder->box_a); });
    ASSERT_NE(a_at, result.end()) << result.dump();
    if (b) {
        const json& other = result[a_at == result.begin() ? 1 : 0];
        EXPECT_TRUE(boxNear(other, *b)) << result.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Decoders, BoxInPicture, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return caseName(info.param); });

}  // namespace
