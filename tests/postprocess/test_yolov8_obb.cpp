#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;

constexpr double kPi = 3.14159265358979323846;

// One passing cell: head, cell index, best class, its logit, the four
// distances (one bin each, or the bin index of a sharp distribution) and the raw angle.
struct Hit {
    size_t head;
    uint64_t cell;
    int class_id;
    float logit;
    float distance;
    float angle;
};

struct ObbFrame {
    uint64_t side = 640;  // square model input
    int classes = 3;
    int bins = 1;
    bool square_angles = false;  // angle tensors [1, 1, N] instead of [1, N, 1]
    std::vector<size_t> order{0, 1, 2};  // emission order of the heads
};

// Nine tensors: box, class and angle tensor of each head (strides 8, 16, 32),
// ids 3 * head + {0, 1, 2}, emitted head by head in the given order.
KZ::BasicTensorVector obbFrame(const ObbFrame& spec, const std::vector<Hit>& hits)
{
    KZ::BasicTensorVector frame;
    for (const size_t head : spec.order) {
        const uint64_t grid = spec.side / (8u << head);
        const uint64_t cells = grid * grid;
        const uint64_t box_channels = 4 * static_cast<uint64_t>(spec.bins);
        std::vector<float> boxes(cells * box_channels, spec.bins == 1 ? 0.0f : -30.0f);
        std::vector<float> classes(cells * spec.classes, -20.0f);
        std::vector<float> angles(cells, 0.0f);
        for (const Hit& hit : hits) {
            if (hit.head != head) {
                continue;
            }
            classes[hit.cell * spec.classes + hit.class_id] = hit.logit;
            angles[hit.cell] = hit.angle;
            for (int side = 0; side < 4; ++side) {
                float* bins = boxes.data() + hit.cell * box_channels + side * spec.bins;
                if (spec.bins == 1) {
                    bins[0] = hit.distance;
                } else {
                    bins[static_cast<int>(hit.distance)] = 30.0f;  // a sharp distribution: its index
                }
            }
        }
        const int32_t id = static_cast<int32_t>(3 * head);
        frame.push_back(kztest::tensorOf<float>(id, "box", {1, cells, box_channels}, boxes));
        frame.push_back(kztest::tensorOf<float>(id + 1, "cls", {1, cells, static_cast<uint64_t>(spec.classes)}, classes));
        const KZ::BasicTensor::shape_t angle_shape =
            spec.square_angles ? KZ::BasicTensor::shape_t{1, 1, cells} : KZ::BasicTensor::shape_t{1, cells, 1};
        frame.push_back(kztest::tensorOf<float>(id + 2, "angle", angle_shape, angles));
    }
    return frame;
}

json obbDocument(const ObbFrame& spec, const json& post = json::object())
{
    json entry = {{"OutputYoloRegMax", spec.bins}, {"OutputConfThreshold", 0.5}, {"OutputNMSThreshold", 0.5}};
    entry.update(post);
    return kztest::detectionDocument("DetectionYoloV8OBB", static_cast<int>(spec.side), static_cast<int>(spec.side),
                                     spec.classes, entry);
}

json obbForward(const ObbFrame& spec, const std::vector<Hit>& hits, const json& post = json::object())
{
    KZ::BasicTensorVector frame = obbFrame(spec, hits);
    return kztest::factoryForward(obbDocument(spec, post), frame);
}

std::vector<double> bboxOf(const json& detection)
{
    return detection["bbox"].get<std::vector<double>>();
}

TEST(YoloV8Obb, CellDecodesToACentreSizeAndAngle)
{
    // Column 2, row 3 of the stride-8 head; all distances 0.5; angle 0.
    const json result = obbForward({}, {{0, 3 * 80 + 2, 1, 5.0f, 0.5f, 0.0f}});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(bboxOf(result[0]), (std::vector<double>{16, 24, 24, 32}));
    EXPECT_EQ(result[0]["category_id"], 1);
    EXPECT_EQ(result[0]["angle"], 0.0);
    // A raw angle of pi/2 with one bin is used as it is: the bbox keeps the unrotated extents.
    const json turned = obbForward({}, {{0, 3 * 80 + 2, 1, 5.0f, 0.5f, static_cast<float>(kPi / 2)}});
    EXPECT_EQ(bboxOf(turned[0]), (std::vector<double>{16, 24, 24, 32}));
    EXPECT_NEAR(turned[0]["angle"].get<double>(), kPi / 2, 1e-6);
}

TEST(YoloV8Obb, DistributionBinsMapTheAngleToASigmoidRange)
{
    ObbFrame spec;
    spec.bins = 16;
    const json zero = obbForward(spec, {{0, 0, 0, 5.0f, 2, 0.0f}});
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_NEAR(zero[0]["angle"].get<double>(), 0.7853982, 1e-6);
    const json large = obbForward(spec, {{0, 0, 0, 5.0f, 2, 40.0f}});
    EXPECT_NEAR(large[0]["angle"].get<double>(), 3 * kPi / 4, 1e-6);
}

TEST(YoloV8Obb, HeadsAndAnglesPairByShapeWhateverTheOrder)
{
    ObbFrame spec;
    spec.side = 1024;
    spec.order = {2, 0, 1};
    // One hit per head, distances 0.5: each box is one stride wide.
    const json result = obbForward(spec, {{0, 0, 0, 5.0f, 0.5f, 0}, {1, 100, 0, 6.0f, 0.5f, 0}, {2, 500, 0, 7.0f, 0.5f, 0}});
    ASSERT_EQ(result.size(), 3u);
    const double strides[] = {32, 16, 8};  // by score, highest first: head 2, 1, 0
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<double> bbox = bboxOf(result[i]);
        EXPECT_DOUBLE_EQ(bbox[2] - bbox[0], strides[i]);
    }
    // Angle tensors emitted as [1, 1, N] pair the same way.
    spec.square_angles = true;
    EXPECT_EQ(obbForward(spec, {{1, 100, 0, 6.0f, 0.5f, 0}}).size(), 1u);
}

TEST(YoloV8Obb, OneClassNeedsPostProcessorInputs)
{
    ObbFrame spec;
    spec.classes = 1;
    kztest::expectKZError([&] { obbForward(spec, {{0, 0, 0, 5.0f, 0.5f, 0}}); }, KZ::ERR_EXECUTION_FAILED,
                          "PostProcessorInputs must be specified when OutputNumClasses = 1");
    const json ids = {0, 3, 6, 1, 4, 7, 2, 5, 8};
    EXPECT_EQ(obbForward(spec, {{0, 0, 0, 5.0f, 0.5f, 0}}, {{"PostProcessorInputs", ids}}).size(), 1u);
}

TEST(YoloV8Obb, ClassSeparatedOrAgnosticSuppression)
{
    // Two nearly identical rotated boxes with different best classes.
    const std::vector<Hit> hits = {{0, 500, 0, 5.0f, 2.0f, 0.3f}, {0, 501, 2, 4.0f, 2.0f, 0.3f}};
    EXPECT_EQ(obbForward({}, hits, {{"UseRegularNMS", true}}).size(), 2u);
    const json agnostic = obbForward({}, hits, {{"UseRegularNMS", false}});
    ASSERT_EQ(agnostic.size(), 1u);
    EXPECT_EQ(agnostic[0]["category_id"], 0);
}

TEST(YoloV8Obb, NoCandidateAndSeveralClassesPerBox)
{
    EXPECT_EQ(obbForward({}, {}), json::array());
    const json two = obbForward({}, {{0, 7, 1, 5.0f, 1.0f, 0.2f}}, {{"MaxClassesPerDetection", 2}});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0]["category_id"], 1);
    EXPECT_EQ(two[0]["bbox"], two[1]["bbox"]);
    EXPECT_EQ(two[0]["angle"], two[1]["angle"]);
}

TEST(YoloV8Obb, InconsistentOutputsAreErrors)
{
    struct Case {
        const char* name;
        void (*spoil)(KZ::BasicTensorVector&);
        json post;
        uint64_t side;
        KZ::KZErrorID id;
        const char* text;
    };
    const json ids = {0, 3, 6, 1, 4, 7, 2, 5, 8};
    const Case cases[] = {
        {"eight tensors", [](KZ::BasicTensorVector& f) { f.pop_back(); }, json::object(), 640,
         KZ::ERR_INCONSISTENT_DATA, "YOLOv8 OBB Detection postprocessor expects 9 inputs, but model produces 8"},
        {"uint8 angles",
         [](KZ::BasicTensorVector& f) { f[2] = kztest::tensorOf<uint8_t>(2, "angle", {1, 6400, 1}, {}); },
         json::object(), 640, KZ::ERR_INCONSISTENT_DATA, "angle tensor #0 tensor 'angle' (id 2) has element type KZ_UINT8"},
        {"uint8 classes",
         [](KZ::BasicTensorVector& f) { f[4] = kztest::tensorOf<uint8_t>(4, "cls", {1, 1600, 3}, {}); },
         json::object(), 640, KZ::ERR_INCONSISTENT_DATA, "probability tensor #1 has element type KZ_UINT8"},
        {"box of 3 channels",
         [](KZ::BasicTensorVector& f) { f[0] = kztest::tensorOf<float>(0, "box", {1, 6400, 3}, {}); }, {{"PostProcessorInputs", ids}},
         640, KZ::ERR_INCONSISTENT_DATA, "bounding box tensor #0 has 3 channels"},
        {"angle id missing", [](KZ::BasicTensorVector&) {}, {{"PostProcessorInputs", {0, 3, 6, 1, 4, 7, 2, 5, 99}}}, 640,
         KZ::ERR_OPERATION_FAILED, "missing angle tensor #2"},
        {"no grid", [](KZ::BasicTensorVector&) {}, json::object(), 0, KZ::ERR_INCONSISTENT_DATA, "which give no grid"},
        {"ten tensors", [](KZ::BasicTensorVector& f) { f.push_back(kztest::tensorOf<float>(9, "x", {1, 7, 1}, {})); },
         json::object(), 640, KZ::ERR_INCONSISTENT_DATA, "expects 9 inputs, but model produces 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObbFrame spec;
        KZ::BasicTensorVector frame = obbFrame(spec, {{0, 0, 0, 5.0f, 0.5f, 0}});
        c.spoil(frame);
        spec.side = c.side;
        kztest::expectKZError([&] { kztest::factoryForward(obbDocument(spec, c.post), frame); }, c.id, c.text);
    }
    // By shape, a tenth one-channel tensor among nine is one angle candidate too many.
    ObbFrame spec;
    KZ::BasicTensorVector frame = obbFrame(spec, {});
    frame[1] = kztest::tensorOf<float>(1, "cls", {1, 6400, 1}, {});
    kztest::expectKZError([&] { kztest::factoryForward(obbDocument(spec), frame); }, KZ::ERR_INCORRECT_VALUE,
                          "Mismatch in the number of angle tensors!");
}

}  // namespace
