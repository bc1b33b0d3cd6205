/*
 * Checks how anchor-based YOLO heads are decoded, on a 64 x 64 input small enough to work out by
 * hand. A test fills a flat array of 12 rows, wraps it as a head tensor and has the factory's
 * post-processor decode it before suppression, so raw boxes and scores can be compared. Rows run
 * by cell row, then cell column, then anchor: row = (y * 2 + x) * 3 + anchor, and the supplied
 * constant tensors must follow the same order. The last two tests cover configurations and frames
 * that must be refused, each with an error id and a piece of its message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;

constexpr int kClasses = 2;
// Four box logits, the objectness logit, then one logit per class.
constexpr uint64_t kRowLength = 5 + kClasses;
// The outer level is the head, then the anchor, then width and height in input pixels;
// kAnchors[0][1] is the 16 x 30 anchor.
const json kAnchors = {{{10, 13}, {16, 30}, {33, 23}}};

// Inverse of the sigmoid, so tests can name probabilities: logit(0.9) is ln 9, about 2.197. p must
// lie strictly between 0 and 1.
float logit(double p)
{
    return static_cast<float>(std::log(p / (1.0 - p)));
}

// One head on a 64 x 64 input with stride 32: 2 x 2 cells, three anchors each.
json yoloDocument(const json& post = json::object())
{
    json entry = {{"OutputYoloStrides", {32}}, {"OutputYoloAnchors", kAnchors}, {"OutputConfThreshold", 0.5}};
    // Entries in post replace the defaults of the same key, which lets a test change the strides
    // or anchors alone.
    entry.update(post);
    return kztest::detectionDocument("DetectionYolo", 64, 64, kClasses, entry);
}

// 12 rows of never-passing values, with the given rows set.
std::vector<float> headRows(const std::vector<std::pair<uint64_t, std::vector<float>>>& set_rows)
{
    // The sigmoid of -20 is about 2e-9, far below the 0.5 threshold, so untouched rows yield no
    // candidates.
    std::vector<float> rows(12 * kRowLength, -20.0f);
    for (const auto& [row, values] : set_rows) {
        // Row 4 starts at value 28. The row must be below 12 and hold at most kRowLength values,
        // or the copy runs into the next row or past the end.
        std::copy(values.begin(), values.end(), rows.begin() + static_cast<long>(row * kRowLength));
    }
    return rows;
}

// A class passes when objectness * sigmoid(class logit) exceeds the threshold, which solves to
// class logit > -ln(objectness / threshold - 1). The test pins both sides of that bound: t itself
// is refused and the next float above it passes.
TEST(AnchorYolo, ObjectnessSetsTheClassThreshold)
{
    // Threshold 0.5, objectness 0.9: a class logit must exceed -ln(0.9 / 0.500001 - 1), about 0.223.
    const float objectness = 1.0f / (1.0f + std::exp(-logit(0.9)));
    // Computed in double and rounded to float once at the end. The checks below tell neighbouring
    // floats apart, so a decoder that rounds at another step can fail them.
    const float t = static_cast<float>(-std::log(static_cast<double>(objectness) / (0.5 + 1e-6) - 1.0));
    EXPECT_NEAR(t, 0.223, 1e-3);
    const auto decoded = [](const std::vector<float>& row) {
        KZ::BasicTensorVector frame;
        frame.push_back(kztest::tensorOf<float>(0, "head", {1, 12, kRowLength}, headRows({{4, row}})));
        return kztest::factoryDecode(yoloDocument(), frame);
    };
    // Class 0 sits one float above the bound and class 1 far below it, so class 0 alone lets the
    // row through.
    const kztest::Candidates passing = decoded({0, 0, 0, 0, logit(0.9), std::nextafter(t, 1.0f), -5});
    ASSERT_EQ(passing.boxes.size(), 1u);
    // Every class of a passing row gets its product, the low one included.
    EXPECT_FLOAT_EQ(passing.scores[1], objectness * (1.0f / (1.0f + std::exp(5.0f))));
    EXPECT_TRUE(decoded({0, 0, 0, 0, logit(0.9), t, -5}).boxes.empty());
    // With objectness 0.5 the product stays at or below 0.5 even for class logits of 100, and 0.5
    // / 0.500001 - 1 is negative, so no logarithm exists for the bound.
    EXPECT_TRUE(decoded({0, 0, 0, 0, 0.0f, 100, 100}).boxes.empty());  // objectness 0.5 never passes
}

TEST(AnchorYolo, GeneratedConstantsPlaceTheAnchorBoxes)
{
    // Row 4: cell (x 1, y 0), anchor 1 (16 x 30). Zero logits: sigmoids of 0.5.
    KZ::BasicTensorVector frame;
    // Objectness and class 0 are both sigmoid(5), about 0.993; their product of about 0.987 clears
    // the threshold, leaving one box.
    frame.push_back(kztest::tensorOf<float>(0, "head", {1, 12, kRowLength}, headRows({{4, {0, 0, 0, 0, 5, 5, -5}}})));
    const kztest::Candidates decoded = kztest::factoryDecode(yoloDocument(), frame);
    ASSERT_EQ(decoded.boxes.size(), 1u);
    // cx = (2 * 0.5 - 0.5) * 32 + 32 = 48, cy = 16; half sizes 2 * 0.25 * anchor.
    EXPECT_FLOAT_EQ(decoded.boxes[0].xmin, 48 - 8);
    EXPECT_FLOAT_EQ(decoded.boxes[0].xmax, 48 + 8);
    EXPECT_FLOAT_EQ(decoded.boxes[0].ymin, 16 - 15);
    EXPECT_FLOAT_EQ(decoded.boxes[0].ymax, 16 + 15);
}

// A [1, 2, 2, 21] head holds the same 84 values in the same memory order as [1, 12, 7], so one
// array serves both shapes and the results must be exactly equal, not merely close.
TEST(AnchorYolo, AnchorsSideBySideDecodeAsRows)
{
    // Row 4 is cell (x 1, y 0) with anchor 1; row 11 is the last one, cell (x 1, y 1) with anchor
    // 2, and passes by class 1.
    const std::vector<float> rows = headRows({{4, {0.3f, -0.2f, 0.1f, 0.4f, 5, 5, -5}}, {11, {1, 1, 1, 1, 5, -5, 5}}});
    KZ::BasicTensorVector split;
    split.push_back(kztest::tensorOf<float>(0, "head", {1, 12, kRowLength}, rows));
    KZ::BasicTensorVector side_by_side;
    side_by_side.push_back(kztest::tensorOf<float>(0, "head", {1, 2, 2, 3 * kRowLength}, rows));
    const kztest::Candidates a = kztest::factoryDecode(yoloDocument(), split);
    const kztest::Candidates b = kztest::factoryDecode(yoloDocument(), side_by_side);
    ASSERT_EQ(a.boxes.size(), 2u);
    ASSERT_EQ(b.boxes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(a.boxes[i].xmin, b.boxes[i].xmin);
        EXPECT_EQ(a.boxes[i].ymax, b.boxes[i].ymax);
    }
    EXPECT_EQ(a.scores, b.scores);
}

// The constant outputs that match the generated ones, for ids 0 (head), 1, 2, 3.
KZ::BasicTensorVector withConstants(const std::vector<float>& rows)
{
    // The stride, once per row, as int32; a float tensor in this place is refused, as a case
    // further down shows.
    std::vector<int32_t> multipliers(12, 32);
    std::vector<float> grid, anchors;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            // The anchor loop is innermost to match the row order. Row 7 (y 1, x 0, anchor 1) gets
            // grid offset (0, 32) and anchor (16, 30).
            for (int a = 0; a < 3; ++a) {
                grid.insert(grid.end(), {32.0f * x, 32.0f * y});
                anchors.insert(anchors.end(), {kAnchors[0][a][0].get<float>(), kAnchors[0][a][1].get<float>()});
            }
        }
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "head", {1, 12, kRowLength}, rows));
    frame.push_back(kztest::tensorOf<int32_t>(1, "xy_mul_concat", {12}, multipliers));
    frame.push_back(kztest::tensorOf<float>(2, "grid_concat", {12, 2}, grid));
    frame.push_back(kztest::tensorOf<float>(3, "anchor_grid_concat", {12, 2}, anchors));
    return frame;
}

TEST(AnchorYolo, SuppliedConstantsNeedIdsAndDecodeAsGenerated)
{
    const std::vector<float> rows = headRows({{7, {0.3f, -0.2f, 0.1f, 0.4f, 5, 5, -5}}});
    KZ::BasicTensorVector without_ids = withConstants(rows);
    // Without PostProcessorInputs the constants are not told apart from heads, so the
    // one-dimensional multiplier tensor fails the check of a head's last dimension.
    kztest::expectKZError([&] { kztest::factoryDecode(yoloDocument(), without_ids); }, KZ::ERR_EXECUTION_FAILED,
                          "input[ i ].shape()[ 2 ] == last_dim");
    // A fresh frame is built because the decode takes its frame by non-const reference and the
    // failed call may have altered the first one.
    KZ::BasicTensorVector named = withConstants(rows);
    const kztest::Candidates supplied =
        kztest::factoryDecode(yoloDocument({{"PostProcessorInputs", {0, 1, 2, 3}}}), named);
    KZ::BasicTensorVector plain;
    plain.push_back(kztest::tensorOf<float>(0, "head", {1, 12, kRowLength}, rows));
    const kztest::Candidates generated = kztest::factoryDecode(yoloDocument(), plain);
    ASSERT_EQ(supplied.boxes.size(), 1u);
    ASSERT_EQ(generated.boxes.size(), 1u);
    // Compared without tolerance: the supplied constants must lead to the same floats as the
    // generated ones.
    EXPECT_EQ(supplied.boxes[0].xmin, generated.boxes[0].xmin);
    EXPECT_EQ(supplied.boxes[0].ymin, generated.boxes[0].ymin);
    EXPECT_EQ(supplied.scores, generated.scores);
}

// Only the factory call runs here, with no frame, so the refusal has to come while the
// post-processor is made and configured.
TEST(AnchorYolo, ConfigurationRejectsStridesThatAreNotPositive)
{
    for (const int stride : {0, -8}) {
        kztest::expectKZError([&] { kztest::factoryMake(yoloDocument({{"OutputYoloStrides", {stride}}})); },
                              KZ::ERR_INCORRECT_PARAMETER, "strides must be positive");
    }
}

TEST(AnchorYolo, InconsistentOutputsAreErrors)
{
    const std::vector<float> rows = headRows({{7, {0, 0, 0, 0, 5, 5, -5}}});
    struct Case {
        const char* name;
        json post;
        KZ::BasicTensorVector frame;
        KZ::KZErrorID id;
        std::string text;
    };
    // Each case spoils one thing in an otherwise matching setup, so the expected message can be
    // tied to that one check.
    std::vector<Case> cases;
    {
        KZ::BasicTensorVector frame;
        frame.push_back(kztest::tensorOf<float>(0, "head", {1, 12, kRowLength}, rows));
        cases.push_back({"no anchors", {{"OutputYoloAnchors", json::array()}}, std::move(frame),
                         KZ::ERR_EXECUTION_FAILED, "m_strides.size() == m_anchors.size()"});
    }
    {
        KZ::BasicTensorVector frame;
        frame.push_back(kztest::tensorOf<float>(0, "head", {1, 12, kRowLength}, rows));
        // Three rows would suit a single cell with three anchors, but the document still names
        // just stride 32.
        frame.push_back(kztest::tensorOf<float>(1, "head", {1, 3, kRowLength}, {}));
        cases.push_back({"more heads than strides", json::object(), std::move(frame), KZ::ERR_INCONSISTENT_DATA,
                         "the model has 2 heads, but OutputYoloStrides names 1 strides"});
    }
    {
        KZ::BasicTensorVector frame;
        // Nine rows are three anchors on three cells, while 64 / 32 = 2 cells per side makes four
        // cells and 12 rows.
        frame.push_back(kztest::tensorOf<float>(0, "head", {1, 9, kRowLength}, {}));
        cases.push_back({"rows off the grid", json::object(), std::move(frame), KZ::ERR_INCONSISTENT_DATA,
                         "has 9 rows, but stride 32 on a model input of 64x64 needs 3 x 2 x 2"});
    }
    {
        KZ::BasicTensorVector frame = withConstants(rows);
        // Eleven pairs give 22 values, two short of the 24 that 12 rows need.
        frame[2] = kztest::tensorOf<float>(2, "grid_concat", {11, 2}, {});
        cases.push_back({"short grid", {{"PostProcessorInputs", {0, 1, 2, 3}}}, std::move(frame),
                         KZ::ERR_INCONSISTENT_DATA, "constant tensor 'grid_concat' (id 2) holds 22 values"});
    }
    {
        KZ::BasicTensorVector frame = withConstants(rows);
        // The count of 12 is right; only the element type differs from int32.
        frame[1] = kztest::tensorOf<float>(1, "xy_mul_concat", {12}, {});
        cases.push_back({"float multipliers", {{"PostProcessorInputs", {0, 1, 2, 3}}}, std::move(frame),
                         KZ::ERR_INCONSISTENT_DATA, "has element type KZ_FLT, but KZ_INT32 is needed"});
    }
    {
        KZ::BasicTensorVector frame;
        frame.push_back(kztest::tensorOf<float>(0, "head", {1, 12, kRowLength}, rows));
        // Stride 64 leaves one cell, so three rows are the correct shape here and the type
        // mismatch is the only fault in the frame.
        frame.push_back(kztest::tensorOf<uint8_t>(1, "coarse", {1, 3, kRowLength}, {}));
        cases.push_back({"mixed head types", {{"OutputYoloStrides", {32, 64}}, {"OutputYoloAnchors", {kAnchors[0], kAnchors[0]}}},
                         std::move(frame), KZ::ERR_INCONSISTENT_DATA,
                         "head tensor 'coarse' (id 1) has element type KZ_UINT8, while the first head has KZ_FLT"});
    }
    // Not const, because forward takes the frame by non-const reference.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        kztest::expectKZError([&] { kztest::factoryForward(yoloDocument(c.post), c.frame); }, c.id, c.text);
    }
}

}  // namespace
