/*
 * Builds raw detector outputs by hand, runs them through the post-processor that a JSON document
 * selects, and compares the detections or the error with expected values. For YOLOv10, v10Frame
 * packs rows into one [1, n, 6] tensor, v10Document supplies the settings, and v10Forward joins
 * the two. Tests that need another element type, shape or number of tensors build the frame
 * themselves and call the factory helper directly. The DAMO-YOLO test stops at the decoded
 * candidates, so it can check box coordinates that lie outside the image.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;

// The field order is the column order of the tensor, and the tests fill rows by position, so
// reordering fields changes every row. The class id is a float because one tensor holds one
// element type.
struct Row {
    float xmin, ymin, xmax, ymax, score, class_id;
};

json v10Document(const json& post = json::object())
{
    json entry = {{"OutputConfThreshold", 0.5}};
    // Keys in post overwrite the default, so a test can set its own threshold. The 3 in the next
    // call is the class count, which makes 0, 1 and 2 the valid ids.
    entry.update(post);
    return kztest::detectionDocument("DetectionYoloV10", 640, 640, 3, entry);
}

KZ::BasicTensorVector v10Frame(const std::vector<Row>& rows)
{
    std::vector<float> values;
    for (const Row& r : rows) {
        // Rows are laid end to end, so row i fills values 6 * i to 6 * i + 5, which matches the
        // shape [1, n, 6] below.
        values.insert(values.end(), {r.xmin, r.ymin, r.xmax, r.ymax, r.score, r.class_id});
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "output", {1, rows.size(), 6}, values));
    return frame;
}

json v10Forward(const std::vector<Row>& rows, const json& post = json::object())
{
    KZ::BasicTensorVector frame = v10Frame(rows);
    return kztest::factoryForward(v10Document(post), frame);
}

std::vector<double> scoresOf(const json& result)
{
    std::vector<double> scores;
    for (const json& d : result) {
        // The float scores come back widened to double, which is why expectations are written as
        // static_cast<double>(0.7f): the literal 0.7 is a different double and would not compare
        // equal.
        scores.push_back(d["score"].get<double>());
    }
    return scores;
}

TEST(YoloV10, RowsAtTheThresholdAreKeptWithoutSuppression)
{
    // The first and third boxes are 20 x 20 and one pixel apart: they share 361 of 439 pixels, an
    // overlap of about 0.82. The row with 0.49 falls to the threshold alone.
    const json result = v10Forward({{10, 20, 30, 40, 0.5f, 1}, {10, 20, 30, 40, 0.49f, 1}, {11, 21, 31, 41, 0.7f, 1}});
    ASSERT_EQ(result.size(), 2u);  // the overlapping pair of one class is not suppressed
    EXPECT_EQ(result[0]["bbox"], json({10.0, 20.0, 30.0, 40.0}));
    EXPECT_EQ(scoresOf(result), (std::vector<double>{0.5, static_cast<double>(0.7f)}));
}

TEST(YoloV10, CapsFollowRowOrder)
{
    // One per class: the first row of each class, although a later one scores higher.
    const json per_class = v10Forward({{0, 0, 1, 1, 0.6f, 0}, {0, 0, 1, 1, 0.9f, 0}, {0, 0, 1, 1, 0.7f, 2}},
                                      {{"MaxDetectionsPerClass", 1}});
    // The 0.6 row uses up the single place of class 0, so the 0.9 row is dropped. Class 2 has its
    // own count and keeps its 0.7 row.
    EXPECT_EQ(scoresOf(per_class), (std::vector<double>{static_cast<double>(0.6f), static_cast<double>(0.7f)}));
    // 300 passing rows, at most 100: the first 100 in model order.
    std::vector<Row> rows;
    for (int i = 0; i < 300; ++i) {
        // Scores rise with the index, from 0.5 to 0.799, so picking the best 100 would return the
        // last rows and not the first.
        rows.push_back({0, 0, 1, 1, 0.5f + static_cast<float>(i) / 1000.0f, static_cast<float>(i % 3)});
    }
    // Each class has 100 rows, so a per-class cap of 1000 cannot interfere and only the total cap
    // acts.
    const json capped = v10Forward(rows, {{"MaxDetections", 100}, {"MaxDetectionsPerClass", 1000}});
    ASSERT_EQ(capped.size(), 100u);
    // The same float arithmetic as in the loop gives an exact match for row 99. A cut by
    // descending score would end at row 200, with 0.7.
    EXPECT_EQ(capped[99]["score"].get<double>(), static_cast<double>(0.5f + 99.0f / 1000.0f));
}

TEST(YoloV10, QuantisedRowsAreDequantisedClassIdsTruncated)
{
    // Scale 0.1, zero 5: byte 32 is 2.7 (class 2), byte 0 is -0.5 (class 0), byte 15 is 1.0.
    const std::vector<uint8_t> bytes = {15, 15, 25, 25, 15, 32, 15, 15, 25, 25, 15, 0};
    KZ::BasicTensorVector frame;
    // Both rows decode to the box 1, 1, 2, 2, as (25 - 5) * 0.1 = 2, with score 1.0, so they
    // differ only in the class byte.
    frame.push_back(kztest::tensorOf<uint8_t>(0, "output", {1, 2, 6}, bytes, 0.1, 5));
    const json result = kztest::factoryForward(v10Document(), frame);
    ASSERT_EQ(result.size(), 2u);
    // Rounding 2.7 would give 3, which is no class here, and flooring -0.5 would give -1.
    // Truncation toward zero keeps both rows.
    EXPECT_EQ(result[0]["category_id"], 2);
    EXPECT_EQ(result[1]["category_id"], 0);
    EXPECT_NEAR(result[0]["bbox"][2].get<double>(), 2.0, 1e-6);
}

TEST(YoloV10, OutputsThatCannotBeReadAreErrors)
{
    KZ::BasicTensorVector none;
    kztest::expectKZError([&] { kztest::factoryForward(v10Document(), none); }, KZ::ERR_INCONSISTENT_DATA,
                          "the model produced no output tensor");
    KZ::BasicTensorVector flat;
    // Twelve values would fill two rows of six, so only the number of dimensions is wrong.
    flat.push_back(kztest::tensorOf<float>(0, "output", {12}, {}));
    kztest::expectKZError([&] { kztest::factoryForward(v10Document(), flat); }, KZ::ERR_EXECUTION_FAILED,
                          "input_tensor->shape().size() == 3");
    KZ::BasicTensorVector five;
    five.push_back(kztest::tensorOf<float>(0, "output", {1, 2, 5}, {}));
    kztest::expectKZError([&] { kztest::factoryForward(v10Document(), five); }, KZ::ERR_EXECUTION_FAILED,
                          "input_tensor->shape()[ 2 ] == 6");
}

// Element types the decoder cannot read are errors, never an empty answer that
// looks like a frame without detections.
TEST(YoloV10, OtherElementTypesAreErrors)
{
    const struct {
        // Lambdas without captures convert to plain function pointers, so each tensor is built
        // inside the loop. Each holds one row with score 1 and class 1, which leaves the element
        // type as the only reason to fail.
        KZ::BasicTensor (*make)();
        const char* name;
    } cases[] = {
        {[] { return kztest::tensorOf<double>(0, "output", {1, 1, 6}, {0, 0, 1, 1, 1, 1}); }, "KZ_DBL"},
        {[] { return kztest::tensorOf<int32_t>(0, "output", {1, 1, 6}, {0, 0, 1, 1, 1, 1}); }, "KZ_INT32"},
        {[] { return kztest::tensorOf<int16_t>(0, "output", {1, 1, 6}, {0, 0, 1, 1, 1, 1}); }, "KZ_INT16"},
        {[] { return kztest::tensorOf<int8_t>(0, "output", {1, 1, 6}, {0, 0, 1, 1, 1, 1}); }, "KZ_INT8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KZ::BasicTensorVector frame;
        frame.push_back(c.make());
        kztest::expectKZError([&] { kztest::factoryForward(v10Document(), frame); }, KZ::ERR_NOT_SUPPORTED,
                              std::string("input boxes tensor type is unknown: ") + c.name);
    }
}

TEST(YoloV10, RowsOfUncountedClassesAreDroppedAndTheOthersDecoded)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Three classes (0 .. 2): ids 3, -1, NaN and 7.5 name none of them.
    const json result = v10Forward({{0, 0, 1, 1, 0.9f, 3},
                                    {10, 20, 30, 40, 0.8f, 2},
                                    {0, 0, 1, 1, 0.9f, -1},
                                    {0, 0, 1, 1, 0.9f, nan},
                                    {11, 21, 31, 41, 0.7f, 0},
                                    {0, 0, 1, 1, 0.9f, 7.5f}});
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0]["category_id"], 2);
    EXPECT_EQ(result[0]["bbox"], json({10.0, 20.0, 30.0, 40.0}));
    EXPECT_EQ(result[1]["category_id"], 0);
    EXPECT_EQ(scoresOf(result), (std::vector<double>{static_cast<double>(0.8f), static_cast<double>(0.7f)}));
}

TEST(YoloV10, ASecondOutputIsLeftAsideAndTheFirstDecoded)
{
    KZ::BasicTensorVector two = v10Frame({{10, 20, 30, 40, 0.9f, 1}});
    // This row would pass with 0.95 and class 0, so reading the second tensor would show up as an
    // extra or different detection.
    two.push_back(kztest::tensorOf<float>(1, "more", {1, 1, 6}, {1, 1, 2, 2, 0.95f, 0}));
    const json result = kztest::factoryForward(v10Document(), two);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["category_id"], 1);
    EXPECT_EQ(result[0]["bbox"], json({10.0, 20.0, 30.0, 40.0}));
}

TEST(DamoYolo, TheAnchorPointIsTheCellCorner)
{
    // One head pair of 80 x 80 cells on 640 x 640 (one bin per side), cell (0, 0), all distances 1.
    KZ::BasicTensorVector frame;
    std::vector<float> boxes(6400 * 4, 0.0f);
    std::fill_n(boxes.begin(), 4, 1.0f);
    // A logit of -20 is far below any usual threshold, so only class 0 of cell 0 passes.
    std::vector<float> classes(6400 * 2, -20.0f);
    classes[0] = 5.0f;
    frame.push_back(kztest::tensorOf<float>(0, "box", {1, 6400, 4}, boxes));
    frame.push_back(kztest::tensorOf<float>(1, "cls", {1, 6400, 2}, classes));
    const json document = kztest::detectionDocument("DetectionDamoYolo", 640, 640, 2, {{"OutputYoloRegMax", 1}});
    const kztest::Candidates decoded = kztest::factoryDecode(document, frame);
    ASSERT_EQ(decoded.boxes.size(), 1u);
    // The stride is 640 / 80 = 8 and the anchor is 0, so one stride each way gives -8 to 8. An
    // anchor at the cell centre would give -4 to 12.
    EXPECT_FLOAT_EQ(decoded.boxes[0].xmin, -8.0f);
    EXPECT_FLOAT_EQ(decoded.boxes[0].ymin, -8.0f);
    EXPECT_FLOAT_EQ(decoded.boxes[0].xmax, 8.0f);
    EXPECT_FLOAT_EQ(decoded.boxes[0].ymax, 8.0f);
}

}  // namespace
