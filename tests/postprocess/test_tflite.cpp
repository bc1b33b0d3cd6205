/*
 * Checks the decoding of frames that already hold finished boxes, class ids, scores and a count in
 * four float tensors. A list of Detection values is turned into such a frame, run through
 * factoryForward with a document of default thresholds, and compared as JSON. The tests cover
 * clamping, suppression, result order and class id adjustment. The last test damages a valid frame
 * in one way per case and expects a particular error.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;

// The field order matters, because the tests fill it by position: top, left, bottom, right, class,
// score.
struct Detection {
    float ymin, xmin, ymax, xmax;
    float class_id;
    float score;
};

json tfliteDocument(const json& post = json::object())
{
    json entry = {{"OutputConfThreshold", 0.3}, {"OutputNMSThreshold", 0.6}};
    // Keys in post replace the defaults above, so a test names only the setting it changes.
    entry.update(post);
    return kztest::detectionDocument("TFLiteDetection", 300, 300, 90, entry);
}

// The tensors must be added in this order, since the tests that damage a frame reach them by
// index. The count always matches the number of detections here.
KZ::BasicTensorVector tfliteFrame(const std::vector<Detection>& detections)
{
    const uint64_t n = detections.size();
    std::vector<float> boxes, classes, scores;
    for (const Detection& d : detections) {
        boxes.insert(boxes.end(), {d.ymin, d.xmin, d.ymax, d.xmax});
        classes.push_back(d.class_id);
        scores.push_back(d.score);
    }
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "boxes", {1, n, 4}, boxes));
    frame.push_back(kztest::tensorOf<float>(1, "classes", {1, n}, classes));
    frame.push_back(kztest::tensorOf<float>(2, "scores", {1, n}, scores));
    frame.push_back(kztest::tensorOf<float>(3, "count", {1}, {static_cast<float>(n)}));
    return frame;
}

json tfliteForward(const std::vector<Detection>& detections, const json& post = json::object())
{
    KZ::BasicTensorVector frame = tfliteFrame(detections);
    return kztest::factoryForward(tfliteDocument(post), frame);
}

// Keeps the order of the results, so that tests can check the sorting as well as the ids.
std::vector<int> categories(const json& result)
{
    std::vector<int> ids;
    for (const json& d : result) {
        ids.push_back(d["category_id"].get<int>());
    }
    return ids;
}

TEST(TFLiteDetection, BoxesAreClampedOnTheirOuterSides)
{
    const json result = tfliteForward({{-0.1f, 0.2f, 1.3f, 0.8f, 1, 0.9f}});
    ASSERT_EQ(result.size(), 1u);
    const std::vector<double> bbox = result[0]["bbox"];
    // The top -0.1 becomes 0 and the bottom 1.3 becomes 300, while x only scales, to 60 and 240.
    // The products use float because the comparison is exact: 0.2f * 300.0 in double would be
    // slightly above 60.
    const std::vector<double> expected = {0.2f * 300.0f, 0.0, 0.8f * 300.0f, 300.0};
    EXPECT_EQ(bbox, expected);
}

// The second box lies inside the first, so the intersection is 0.7 and the union 1.
TEST(TFLiteDetection, SuppressionIsPerClassAndNeedsAnIoUAboveTheThreshold)
{
    // IoU 0.7 within one class: the threshold 0.6 suppresses, 0.7 does not.
    const std::vector<Detection> same_class = {{0, 0, 1, 1, 5, 0.9f}, {0, 0, 1, 0.7f, 5, 0.8f}};
    EXPECT_EQ(tfliteForward(same_class).size(), 1u);
    EXPECT_EQ(tfliteForward(same_class, {{"OutputNMSThreshold", 0.7}}).size(), 2u);
    // The same overlap across two classes: both stay.
    EXPECT_EQ(tfliteForward({{0, 0, 1, 1, 5, 0.9f}, {0, 0, 1, 0.7f, 6, 0.8f}}).size(), 2u);
    // A zero-area box neither suppresses nor is suppressed.
    EXPECT_EQ(tfliteForward({{0, 0, 1, 1, 5, 0.9f}, {0.2f, 0.2f, 0.2f, 0.9f, 5, 0.95f}}).size(), 2u);
    // Below the confidence threshold nothing is reported.
    EXPECT_TRUE(tfliteForward({{0, 0, 1, 1, 5, 0.2f}}).empty());
}

// In both calls the detection expected first is emitted second, so simply keeping the input order
// would fail. The boxes do not overlap, so suppression plays no part.
TEST(TFLiteDetection, ResultsGoByScoreThenByClass)
{
    EXPECT_EQ(categories(tfliteForward({{0, 0, 0.1f, 0.1f, 1, 0.8f}, {0.5f, 0.5f, 0.6f, 0.6f, 3, 0.9f}})),
              (std::vector<int>{3, 1}));
    EXPECT_EQ(categories(tfliteForward({{0, 0, 0.1f, 0.1f, 3, 0.8f}, {0.5f, 0.5f, 0.6f, 0.6f, 1, 0.8f}})),
              (std::vector<int>{1, 3}));
}

TEST(TFLiteDetection, ClassIdAdjustmentAndLargeIds)
{
    // The adjustment is subtracted from the id in the tensor: 1 - 1 = 0. The label follows the
    // adjusted id.
    const json adjusted = tfliteForward({{0, 0, 0.1f, 0.1f, 1, 0.8f}}, {{"OutputClassIDAdjustment", 1}});
    ASSERT_EQ(adjusted.size(), 1u);
    EXPECT_EQ(adjusted[0]["category_id"], 0);
    EXPECT_EQ(adjusted[0]["label"], "0");
    // Class 17 among five detections is an ordinary class.
    std::vector<Detection> five(5, {0, 0, 0.1f, 0.1f, 2, 0.1f});
    // The other four score 0.1, under the default threshold of 0.3, so only this one is reported.
    five[3] = {0.5f, 0.5f, 0.6f, 0.6f, 17, 0.8f};
    EXPECT_EQ(categories(tfliteForward(five)), (std::vector<int>{17}));
    // An id that the adjustment makes negative is rejected.
    kztest::expectKZError(
        [] { tfliteForward({{0, 0, 0.1f, 0.1f, 0, 0.8f}}, {{"OutputClassIDAdjustment", 1}}); },
        KZ::ERR_EXECUTION_FAILED, "classes[ selected_index ] - m_OutputClassIDAdjustment >= 0");
}

// The shape cases change m_shape alone and keep the number of elements. Boxes of {8} or {1, 4, 2}
// still describe the same 8 values, so it is the layout that is refused and not a lack of data.
TEST(TFLiteDetection, BadOutputsAreErrors)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*spoil)(KZ::BasicTensorVector&);
        KZ::KZErrorID id;
        const char* text;
    };
    const Case cases[] = {
        {"three tensors", [](KZ::BasicTensorVector& f) { f.pop_back(); }, KZ::ERR_EXECUTION_FAILED,
         "input.size() == 4"},
        {"flat boxes", [](KZ::BasicTensorVector& f) { f[0].m_shape = {8}; }, KZ::ERR_EXECUTION_FAILED,
         "boxes_shape.size() == 3"},
        {"flat classes", [](KZ::BasicTensorVector& f) { f[1].m_shape = {2}; }, KZ::ERR_EXECUTION_FAILED,
         "classes_shape.size() == 2"},
        {"flat scores", [](KZ::BasicTensorVector& f) { f[2].m_shape = {2}; }, KZ::ERR_EXECUTION_FAILED,
         "probabilities_shape.size() == 2"},
        {"count of two dims", [](KZ::BasicTensorVector& f) { f[3].m_shape = {1, 1}; }, KZ::ERR_EXECUTION_FAILED,
         "total_objects_shape.size() == 1"},
        {"box of 2 values", [](KZ::BasicTensorVector& f) { f[0].m_shape = {1, 4, 2}; }, KZ::ERR_EXECUTION_FAILED,
         "boxes_shape[ 2 ] == 4"},
        {"count 10 for 2 rows", [](KZ::BasicTensorVector& f) { f[3].data<float>()[0] = 10; },
         KZ::ERR_EXECUTION_FAILED, "total_objects_found == boxes_shape[ 1 ]"},
        {"NaN count", [](KZ::BasicTensorVector& f) { f[3].data<float>()[0] = std::numeric_limits<float>::quiet_NaN(); }, KZ::ERR_INCORRECT_VALUE,
         "the number of detections"},
        {"huge class id", [](KZ::BasicTensorVector& f) { f[1].data<float>()[1] = 1e10f; }, KZ::ERR_INCORRECT_VALUE,
         "the class id of detection 1"},
        {"uint8 scores", [](KZ::BasicTensorVector& f) { f[2] = kztest::tensorOf<uint8_t>(2, "scores", {1, 2}, {}); },
         KZ::ERR_NOT_SUPPORTED, "input #2 tensor 'scores' (id 2) has element type KZ_UINT8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built again for each case, so that damage from one case does not carry over to the next.
        // Two detections let the class id case spoil index 1 and check that the message names
        // detection 1.
        KZ::BasicTensorVector frame = tfliteFrame({{0, 0, 0.5f, 0.5f, 1, 0.9f}, {0.5f, 0.5f, 1, 1, 2, 0.8f}});
        c.spoil(frame);
        kztest::expectKZError([&] { kztest::factoryForward(tfliteDocument(), frame); }, c.id, c.text);
    }
}

}  // namespace
