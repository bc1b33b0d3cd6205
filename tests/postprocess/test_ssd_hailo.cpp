/*
 * Runs small hand-made output tensors through the kztest factory helpers to check how two detector
 * layouts are decoded. The SSD tests feed anchors, box encodings and quantised class rows, then
 * look either at raw candidates from factoryDecode or at finished JSON detections from
 * factoryForward. SSD tensors get their roles from their shapes unless the document lists their
 * ids. The Hailo tests feed one flat float list of per-class blocks and look only at the JSON.
 * Malformed frames are checked by error id and text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;

// Turns a dequantised class value into the expected score: byte 129 gives 0.1 * (129 - 128) = 0.1,
// and so a score of about 0.525.
float sigmoid(float x)
{
    return 1.0f / (1.0f + std::exp(-x));
}

// Width 300 and height 200 differ, so a mix-up of x and y shows in the pixel boxes.
json ssdDocument(int num_classes, const json& post = json::object())
{
    return kztest::detectionDocument("Detection", 300, 200, num_classes, post);
}

// SSD-style outputs of `rows` boxes: uint8 encodings [1, rows, 4] (scale 1,
// zero 0: all zero means "the anchor itself"), uint8 class rows [1, rows, cols]
// (scale 0.1, zero 128) and a one-dimensional float anchors tensor.
KZ::BasicTensorVector ssdFrame(uint64_t rows, uint64_t cols, const std::vector<uint8_t>& class_bytes,
                               const std::vector<float>& anchors)
{
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "anchors", {4 * rows}, anchors));
    frame.push_back(kztest::tensorOf<uint8_t>(1, "boxes", {1, rows, 4}, {}, 1.0, 0));
    // Bytes the caller leaves out stay 0, which is logit -12.8 and far below the thresholds used
    // here. class_bytes may hold at most rows * cols values, because std::copy does not check the
    // room in the destination.
    std::vector<uint8_t> classes(rows * cols, 0);
    std::copy(class_bytes.begin(), class_bytes.end(), classes.begin());
    frame.push_back(kztest::tensorOf<uint8_t>(2, "classes", {1, rows, cols}, classes, 0.1, 128));
    return frame;
}

TEST(SsdDetection, CandidatesNeedAClassByteAboveTheQuantisedThresholdOutsideTheBackground)
{
    // Threshold 0.5: logit 0, so the byte threshold is the zero point 128.
    // Row 0: only the background byte is above it; row 1: bytes equal to it; row 2: class 0 at 129.
    const std::vector<uint8_t> classes = {200, 128, 100, 0, 128, 128, 0, 129, 0};
    // Each anchor is centre y, centre x, height, width: here a box 0.2 high and 0.4 wide around
    // the middle of the image.
    const std::vector<float> anchors = {0.5f, 0.5f, 0.2f, 0.4f, 0.5f, 0.5f, 0.2f, 0.4f, 0.5f, 0.5f, 0.2f, 0.4f};
    const json document = ssdDocument(2, {{"OutputConfThreshold", 0.5}});
    KZ::BasicTensorVector frame = ssdFrame(3, 3, classes, anchors);
    const kztest::Candidates decoded = kztest::factoryDecode(document, frame);
    // If a byte equal to the threshold counted, rows 0 and 1 would pass as well, since both hold a
    // 128 outside column 0, and there would be three boxes.
    ASSERT_EQ(decoded.boxes.size(), 1u);
    const std::vector<float> row = {sigmoid(0.1f * (0 - 128)), sigmoid(0.1f), sigmoid(0.1f * (0 - 128))};
    ASSERT_EQ(decoded.scores.size(), 3u);  // the background column stays in the row
    for (size_t j = 0; j < 3; ++j) {
        EXPECT_FLOAT_EQ(decoded.scores[j], row[j]);
    }
    // Zero encodings give the anchor's own box, scaled by the model input size.
    KZ::BasicTensorVector again = ssdFrame(3, 3, classes, anchors);
    const json result = kztest::factoryForward(document, again);
    ASSERT_EQ(result.size(), 1u);
    // Class 0 sits in column 1 of the row, so the reported id leaves out the background column.
    EXPECT_EQ(result[0]["category_id"], 0);
    const std::vector<double> bbox = result[0]["bbox"];
    // The order is left, top, right, bottom. Half the width on each side of 0.5 gives x from 0.3
    // to 0.7, and half the height gives y from 0.4 to 0.6, so the box in pixels is 90, 80, 210,
    // 120.
    const std::vector<double> expected = {0.3f * 300.0, 0.4f * 200.0, 0.7f * 300.0, 0.6f * 200.0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(bbox[i], expected[i], 1e-4);
    }
}

// A score of 1 would need an infinite logit. The largest byte, 255, only reaches 0.1 * (255 - 128)
// = 12.7, so even a saturated row has to stay out.
TEST(SsdDetection, ThresholdOneLetsNoBoxPass)
{
    KZ::BasicTensorVector frame = ssdFrame(1, 2, {255, 255}, {0.5f, 0.5f, 0.1f, 0.1f});
    EXPECT_TRUE(kztest::factoryDecode(ssdDocument(2, {{"OutputConfThreshold", 1.0}}), frame).boxes.empty());
}

TEST(SsdDetection, RolesByShapeWithAOneDimensionalAnchorsTensor)
{
    // Emitted as classes, anchors, boxes: the roles come from the shapes.
    const uint64_t rows = 1917;
    KZ::BasicTensorVector frame;
    std::vector<uint8_t> classes(rows * 91, 0);
    // Row 5, column 3 is the only byte above the zero point, so exactly one candidate can come
    // out.
    classes[5 * 91 + 3] = 250;
    frame.push_back(kztest::tensorOf<uint8_t>(7, "classes", {1, rows, 91}, classes, 0.1, 128));
    frame.push_back(kztest::tensorOf<float>(8, "anchors", {4 * rows}, std::vector<float>(4 * rows, 0.25f)));
    frame.push_back(kztest::tensorOf<uint8_t>(9, "boxes", {1, rows, 4}, {}, 1.0, 0));
    const kztest::Candidates decoded = kztest::factoryDecode(ssdDocument(90), frame);
    ASSERT_EQ(decoded.boxes.size(), 1u);
    EXPECT_EQ(decoded.scores.size(), 91u);
    // With 0.25 for all anchor values, the top edge is the centre minus half the height: 0.25 -
    // 0.25 / 2 = 0.125.
    EXPECT_FLOAT_EQ(decoded.boxes[0].ymin, 0.25f - 0.125f);
}

// Anchors shaped [16, 4] are not recognised by shape, unlike the flat [4 * rows] form, so decoding
// stops with an error. Listing the tensor ids in PostProcessorInputs settles the roles, and the
// same data then decodes.
TEST(SsdDetection, TwoDimensionalAnchorsNeedTheirIds)
{
    const uint64_t rows = 16;
    // Builds a new frame for each call, so the second decode does not depend on what the first did
    // to its tensors.
    const auto frame_make = [rows] {
        KZ::BasicTensorVector frame;
        frame.push_back(kztest::tensorOf<float>(4, "anchors", {rows, 4}, std::vector<float>(4 * rows, 0.5f)));
        frame.push_back(kztest::tensorOf<uint8_t>(5, "boxes", {1, rows, 4}, {}, 1.0, 0));
        std::vector<uint8_t> classes(rows * 3, 0);
        // Row 0, column 1: the first class after the background, at logit 0.1 * (200 - 128) = 7.2.
        classes[1] = 200;
        frame.push_back(kztest::tensorOf<uint8_t>(6, "classes", {1, rows, 3}, classes, 0.1, 128));
        return frame;
    };
    KZ::BasicTensorVector by_shape = frame_make();
    kztest::expectKZError([&] { kztest::factoryDecode(ssdDocument(2), by_shape); }, KZ::ERR_EXECUTION_FAILED,
                          "input_anchores_idx != -1");
    KZ::BasicTensorVector by_ids = frame_make();
    // The ids go in the order anchors, boxes, classes.
    EXPECT_EQ(kztest::factoryDecode(ssdDocument(2, {{"PostProcessorInputs", {4, 5, 6}}}), by_ids).boxes.size(), 1u);
}

// Each case starts from a valid frame of two rows and three class columns and spoils one thing, so
// the expected error can be traced to that change alone.
TEST(SsdDetection, BadOutputsAreErrors)
{
    const std::vector<float> anchors(8, 0.5f);
    struct Case {
        const char* name;
        KZ::BasicTensorVector frame;
        KZ::KZErrorID id;
        std::string text;
    };
    std::vector<Case> cases;
    {
        KZ::BasicTensorVector frame = ssdFrame(2, 3, {0, 200, 0}, anchors);
        frame[1] = kztest::tensorOf<float>(1, "boxes", {1, 2, 4}, {});
        cases.push_back({"float box encodings", std::move(frame), KZ::ERR_EXECUTION_FAILED, "input_boxes_raw != nullptr"});
    }
    {
        KZ::BasicTensorVector frame = ssdFrame(2, 3, {0, 200, 0}, anchors);
        // Two rows need 2 * 4 = 8 anchor values; a shape of 7 leaves the last box one short.
        frame[0] = kztest::tensorOf<float>(0, "anchors", {7}, anchors);
        cases.push_back({"short anchors", std::move(frame), KZ::ERR_INCONSISTENT_DATA,
                         "anchors tensor 'anchors' (id 0) holds 7 values with data, fewer than the 8 needed"});
    }
    {
        KZ::BasicTensorVector frame = ssdFrame(2, 3, {0, 200, 0}, anchors);
        // Seven columns do not fit a model of two classes, so the tensor cannot be given a role.
        frame[2] = kztest::tensorOf<uint8_t>(2, "classes", {1, 2, 7}, {}, 0.1, 128);
        cases.push_back({"unknown shape", std::move(frame), KZ::ERR_NOT_SUPPORTED,
                         "DetectionPostprocess: input tensor is unknown"});
    }
    {
        KZ::BasicTensorVector frame = ssdFrame(2, 3, {0, 200, 0}, anchors);
        // Drops the class tensor, which is the last one ssdFrame adds.
        frame.pop_back();
        cases.push_back({"two tensors", std::move(frame), KZ::ERR_EXECUTION_FAILED, "number of input tensors"});
    }
    for (Case& c : cases) {
        // Names the running case in a failure message, as all cases share the same check.
        SCOPED_TRACE(c.name);
        kztest::expectKZError([&] { kztest::factoryForward(ssdDocument(2), c.frame); }, c.id, c.text);
    }
}

json hailoDocument(int num_classes)
{
    return kztest::detectionDocument("DetectionYoloHailo", 640, 480, num_classes, {{"OutputConfThreshold", 0.5}});
}

// Wraps the flat values as a single one-dimensional float tensor. The extra tensors follow it, so
// the detections stay in the first tensor.
json hailoForward(int num_classes, const std::vector<float>& values, size_t extra_tensors = 0)
{
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "nms", {values.size()}, values));
    for (size_t i = 0; i < extra_tensors; ++i) {
        frame.push_back(kztest::tensorOf<float>(1, "other", {4}, {}));
    }
    return kztest::factoryForward(hailoDocument(num_classes), frame);
}

// The values hold one block per class: a count, then that many groups of ymin, xmin, ymax, xmax,
// score. The class id is the position of the block, with no background class.
TEST(YoloHailoDetection, BlocksPerClassGiveTheirDetections)
{
    const json result = hailoForward(2, {1, 0.25f, 0.5f, 0.75f, 1.0f, 0.9f, 0});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["category_id"], 0);
    EXPECT_NEAR(result[0]["score"].get<double>(), 0.9, 1e-6);
    const std::vector<double> bbox = result[0]["bbox"];
    // The corners swap to x before y and scale by 640 and 480: 0.5 * 640 = 320, 0.25 * 480 = 120,
    // 1.0 * 640 = 640, 0.75 * 480 = 360.
    EXPECT_EQ(bbox, (std::vector<double>{320, 120, 640, 360}));

    // Class 0 skips its block by a count of 0; class 1 has two groups, one below the threshold.
    const json second = hailoForward(2, {0, 2, 0, 0, 0.5f, 0.5f, 0.4f, 0.1f, 0.1f, 0.2f, 0.2f, 0.6f});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["category_id"], 1);
    EXPECT_NEAR(second[0]["score"].get<double>(), 0.6, 1e-6);
}

// A count comes from the tensor as a float, so it has to be limited by the values that are left
// before it is used to step through the groups.
TEST(YoloHailoDetection, CountsBeyondTheTensorAreCutAndNaNCountsSkipped)
{
    // Count 3 but room for one group: only that group is read.
    EXPECT_EQ(hailoForward(2, {3, 0.1f, 0.1f, 0.2f, 0.2f, 0.9f, 0.3f, 0.3f}).size(), 1u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN takes up only its own place: the next value, 1, is read as the count of class 1,
    // which is why the detection has category 1.
    const json result = hailoForward(2, {nan, 1, 0.1f, 0.1f, 0.2f, 0.2f, 0.9f});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["category_id"], 1);
    // 1e30 is beyond the range of any built-in integer type, so the cut has to hold for counts
    // that could not be converted directly.
    EXPECT_TRUE(hailoForward(2, {1e30f, 0.1f, 0.1f, 0.2f, 0.2f, 0.9f}).size() == 1u);
}

TEST(YoloHailoDetection, ExtraTensorsAreToleratedAMissingOneIsAnError)
{
    EXPECT_EQ(hailoForward(1, {1, 0.1f, 0.1f, 0.2f, 0.2f, 0.9f}, 1).size(), 1u);
    KZ::BasicTensorVector none;
    kztest::expectKZError([&] { kztest::factoryForward(hailoDocument(2), none); }, KZ::ERR_INCONSISTENT_DATA,
                          "no output tensor");
    KZ::BasicTensorVector bytes;
    // Six bytes would be enough for a count and one group, so it is the element type that is
    // refused, not the size.
    bytes.push_back(kztest::tensorOf<uint8_t>(0, "nms", {6}, {}));
    kztest::expectKZError([&] { kztest::factoryForward(hailoDocument(2), bytes); }, KZ::ERR_NOT_SUPPORTED,
                          "DetectionPostprocess: input boxes tensor type is unknown");
}

}  // namespace
