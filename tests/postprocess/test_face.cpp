/*
 * Tests the face detector on made-up score and box tensors for a 128 x 128 input. Each anchor has
 * one score and a row of 16 values: box centre, width and height, then six landmark points, with
 * centre and points given relative to the anchor. Forward tells the two tensors apart, takes
 * scores above a threshold, decodes their rows around the anchors, suppresses overlaps and returns
 * JSON from the highest score down. Anchor layout, overlap and suppression are also called
 * directly, and the last test feeds malformed tensors that must raise an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_face.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;
using Face = KZ::FacePostprocess;

// Stride 8 gives 16 * 16 cells with 2 anchors each, 512 in all, and stride 16 gives 8 * 8 cells
// with 6 each, 384 more.
constexpr uint64_t kAnchors128 = 896;

// The arguments are width then height, while the shape written to the document has height first.
std::unique_ptr<KZ::Postprocess> faceDetector(const json& post = json::object(), int width = 128, int height = 128)
{
    json document = kztest::detectionDocument("FaceDetection", width, height, 1, post);
    document["PRE_PROCESS"][0]["InputShape"] = {1, height, width, 3};  // allows a size of 0
    return KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(document));
}

// Score and box outputs of a 128 x 128 model: every score 0 and every row
// zero except the given anchors' scores and row values.
struct FaceOutputs {
    std::vector<float> scores = std::vector<float>(kAnchors128, 0.0f);
    std::vector<float> rows = std::vector<float>(kAnchors128 * 16, 0.0f);

    // A row may be shorter than 16 values, and the rest keep what they held. A longer one would
    // spill into the next anchor, or past the end for the last. Returning the object allows
    // chained calls.
    FaceOutputs& set(size_t anchor, float score, const std::vector<float>& row)
    {
        scores[anchor] = score;
        std::copy(row.begin(), row.end(), rows.begin() + static_cast<long>(anchor * 16));
        return *this;
    }

    // Builds new tensors on each call, so one set of outputs can serve several frames even though
    // forward may change a frame. Swapping exchanges whole tensors, so boxes keep id 0 and scores
    // id 1 in either order.
    KZ::BasicTensorVector frame(bool scores_first = false) const
    {
        KZ::BasicTensorVector tensors;
        tensors.push_back(kztest::tensorOf<float>(0, "boxes", {1, kAnchors128, 16}, rows));
        tensors.push_back(kztest::tensorOf<float>(1, "scores", {1, kAnchors128, 1}, scores));
        if (scores_first) {
            std::swap(tensors[0], tensors[1]);
        }
        return tensors;
    }
};

json detect(const FaceOutputs& outputs, const json& post = json::object(), bool scores_first = false)
{
    KZ::BasicTensorVector frame = outputs.frame(scores_first);
    return faceDetector(post)->forward(frame);
}

TEST(Face, AnchorsOfTwoLayers)
{
    Face face;
    face.calculate_anchors(128, 128);
    const auto& anchors = face.anchorsGet();
    ASSERT_EQ(anchors.size(), kAnchors128);
    // Centres lie at (cell + 0.5) * stride and the anchors of one cell are adjacent. Index 2 is
    // therefore column 1 of stride 8, at 1.5 * 8 = 12, and 518 is column 1 of stride 16, at 1.5 *
    // 16 = 24.
    const struct {
        size_t index;
        float x;
        float y;
    } expected[] = {{0, 4, 4}, {1, 4, 4}, {2, 12, 4}, {32, 4, 12}, {511, 124, 124}, {512, 8, 8}, {517, 8, 8},
                    {518, 24, 8}, {895, 120, 120}};
    for (const auto& e : expected) {
        EXPECT_EQ(anchors[e.index].x, e.x) << e.index;
        EXPECT_EQ(anchors[e.index].y, e.y) << e.index;
    }

    Face odd;
    // Cell counts round up: 100 x 60 gives 13 * 8 cells at stride 8 and 7 * 4 at stride 16, so 104
    // * 2 = 208 and 28 * 6 = 168 anchors. A centre can therefore lie outside the input, as x = 104
    // does below.
    odd.calculate_anchors(100, 60);
    ASSERT_EQ(odd.anchorsGet().size(), 208u + 168u);
    EXPECT_EQ(odd.anchorsGet()[207].x, 100.0f);  // last cell of stride 8: column 12, row 7
    EXPECT_EQ(odd.anchorsGet()[207].y, 60.0f);
    EXPECT_EQ(odd.anchorsGet()[208].x, 8.0f);
    EXPECT_EQ(odd.anchorsGet()[375].x, 104.0f);  // last cell of stride 16: column 6, row 3
    EXPECT_EQ(odd.anchorsGet()[375].y, 56.0f);

    Face none;
    // A zero side gives an empty list without an error here; it is forward that refuses to work
    // without anchors.
    none.calculate_anchors(0, 60);
    EXPECT_TRUE(none.anchorsGet().empty());
}

TEST(Face, TakesScoresAboveTheThresholdFromTheHighest)
{
    FaceOutputs outputs;
    outputs.set(0, 0.9f, {0, 0, 2, 2}).set(1, 0.2f, {0, 0, 2, 2}).set(2, 0.75f, {0, 0, 2, 2});
    outputs.set(40, 0.5f, {0, 0, 2, 2});  // equal to the threshold: not taken
    const json result = detect(outputs, {{"OutputConfThreshold", 0.5}});
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0]["score"].get<double>(), static_cast<double>(0.9f));
    // Anchor 0 sits at (4, 4), and a box of size 2 reaches 1 to each side, giving 3 to 5.
    EXPECT_EQ(result[0]["bbox"], json({3, 3, 5, 5}));
    EXPECT_EQ(result[1]["score"].get<double>(), 0.75);
    EXPECT_EQ(result[1]["bbox"], json({11, 3, 13, 5}));

    EXPECT_EQ(detect(FaceOutputs(), {{"OutputConfThreshold", 0.5}}), json::array());
}

TEST(Face, DecodesBoxesAndLandmarksAroundTheAnchor)
{
    FaceOutputs outputs;
    // The box centre is (4 + 2, 4 - 1) = (6, 3) with size 10 x 6, so it spans x 1 to 11 and y 0 to
    // 6. Landmarks add the anchor too, (1, 2) becoming (5, 6), and keep their fractions and any
    // values outside the input.
    outputs.set(0, 0.9f, {2, -1, 10, 6, 1, 2, -3, 4, 0.5f, -0.25f, 10, 20, -8, -9, 100, 0});
    // The centre x is 8 - 6.7 = 1.3, so the edges are -3.7 and 6.3, which become -3 and 6.
    // Rounding down would give -4 instead.
    outputs.set(512, 0.8f, {-6.7f, 0, 10, 4});  // anchor (8, 8): left edge at -3.7
    const json result = detect(outputs, {{"OutputNMSThreshold", 0.0}});
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].dump(),
              R"({"bbox":[1,0,11,6],"category_id":0,"label":"face","landmarks":[{"landmark":[5.0,6.0]},)"
              R"({"landmark":[1.0,8.0]},{"landmark":[4.5,3.75]},{"landmark":[14.0,24.0]},)"
              R"({"landmark":[-4.0,-5.0]},{"landmark":[104.0,4.0]}],"score":0.8999999761581421})");
    // Truncated towards zero, not clamped to the input.
    EXPECT_EQ(result[1]["bbox"], json({-3, 6, 6, 10}));
}

TEST(Face, SuppressionKeepsTheHigherOfOverlappingFaces)
{
    // Both boxes have the same height, so the overlap ratio depends on x alone. Width 17 shifted
    // by 3 shares 14 of 20, which is 0.7, and width 8 shifted by 2 shares 6 of 10, which is 0.6.
    const struct {
        float width;
        float offset;
        double nms_threshold;
        size_t kept;
    } cases[] = {
        {17, 3, 0.6, 1},  // IoU 0.7
        {8, 2, 0.6, 2},   // IoU exactly 0.6: not above the threshold
        {8, 2, 0.5, 1},
        {17, 3, 0.0, 2},  // no suppression
        {17, 3, -1.0, 2},
    };
    for (const auto& c : cases) {
        FaceOutputs outputs;
        // Anchors 0 and 1 share the centre (4, 4). The later anchor has the higher score, so the
        // first result shows ordering by score and not by anchor index.
        outputs.set(0, 0.7f, {0, 0, c.width, 4}).set(1, 0.8f, {c.offset, 0, c.width, 4});
        const json result = detect(outputs, {{"OutputNMSThreshold", c.nms_threshold}});
        ASSERT_EQ(result.size(), c.kept) << c.width << " " << c.nms_threshold;
        EXPECT_EQ(result[0]["score"].get<double>(), static_cast<double>(0.8f));
    }
    EXPECT_EQ(Face::IOU({4, 4, 17, 4}, {7, 4, 17, 4}), 0.7);
    EXPECT_EQ(Face::IOU({4, 4, 8, 4}, {6, 4, 8, 4}), 0.6);
    // The boxes are apart on x, and the result is 0 rather than a negative overlap.
    EXPECT_EQ(Face::IOU({0, 0, 2, 2}, {5, 0, 2, 2}), 0.0);
    // With arguments as centre and size, -2 to 2 lies wholly inside -4 to 6, so the overlap is the
    // full 4.
    EXPECT_EQ(Face::Intersection_1D(0, 4, 1, 10), 4.0f);  // never more than the smaller size
}

TEST(Face, NonMaxSuppressionReplacesOnlyByAHigherScore)
{
    std::vector<Face::NMS_Object> kept = {{{0, 0, 10, 10}, 0.5, {}}, {{50, 50, 10, 10}, 0.6, {}}};
    // Shares 9 of 11 units of width with the first kept box, about 0.82, and scores higher. It
    // takes over that slot with its score, box and landmarks, so the list does not grow.
    Face::NMS_Object higher{{1, 0, 10, 10}, 0.9, {{1, 2}}};
    Face::NonMaxSuppression(kept, higher, 0.5);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].score, 0.9);
    EXPECT_EQ(kept[0].box.cx, 1.0f);
    EXPECT_EQ(kept[0].landmarks.size(), 1u);

    // Overlaps the second kept box just as much but scores lower, so it is dropped and the list
    // stays as it was.
    Face::NMS_Object lower{{50, 51, 10, 10}, 0.1, {}};
    Face::NonMaxSuppression(kept, lower, 0.5);
    EXPECT_EQ(kept[1].score, 0.6);

    // Overlaps nothing, so it is appended despite its low score.
    Face::NMS_Object apart{{100, 100, 10, 10}, 0.1, {}};
    Face::NonMaxSuppression(kept, apart, 0.5);
    EXPECT_EQ(kept.size(), 3u);
}

TEST(Face, OutputsToldApartByShapeOrByInputIds)
{
    FaceOutputs outputs;
    outputs.set(3, 0.9f, {1, 1, 4, 4});
    const json expected = detect(outputs);
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(detect(outputs, json::object(), true), expected);

    // Scores shaped [1, A]: only the ids tell them apart.
    KZ::BasicTensorVector frame = outputs.frame();
    // A score tensor without the trailing dimension of 1 is not recognised by shape. The first
    // listed id names the boxes and the second the scores; 7 and 5 match no position in the frame,
    // so only the ids can pair them.
    frame[1].m_shape = {1, kAnchors128};
    frame[0].m_id = 7;
    frame[1].m_id = 5;
    EXPECT_EQ(faceDetector({{"PostProcessorInputs", {7, 5}}})->forward(frame), expected);
}

TEST(Face, Uint8OutputsAreDequantisedAndSoftmaxReplacesScores)
{
    FaceOutputs outputs;
    std::vector<uint8_t> codes(kAnchors128, 0);
    // Code 200 at scale 1/256 gives 0.78125, the only score above 0.5. Its row is all zero, so the
    // box shrinks to a point at anchor 2, which is (12, 4).
    codes[2] = 200;
    KZ::BasicTensorVector frame = outputs.frame();
    frame[1] = kztest::tensorOf<uint8_t>(1, "scores", {1, kAnchors128, 1}, codes, 1.0 / 256, 0);
    const json result = faceDetector({{"OutputConfThreshold", 0.5}})->forward(frame);
    ASSERT_EQ(frame[1].dataTypeGet(), KZ_FLT);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["score"].get<double>(), 200.0 / 256);
    EXPECT_EQ(result[0]["bbox"], json({12, 4, 12, 4}));

    KZ::BasicTensorVector soft = outputs.set(9, 10.0f, {}).frame();
    const json soft_result = faceDetector({{"OutputSoftmaxEn", true}, {"OutputConfThreshold", 0.5}})->forward(soft);
    // Softmax runs over all 896 scores. The other 895 are 0 and add exp(0) = 1 each, so the score
    // becomes about 0.961, and the frame's own score tensor is overwritten with the result.
    const double expected = std::exp(10.0) / (std::exp(10.0) + (kAnchors128 - 1));
    ASSERT_EQ(soft_result.size(), 1u);
    EXPECT_NEAR(soft_result[0]["score"].get<double>(), expected, 1e-6);
    EXPECT_NEAR(soft[1].data<float>()[9], expected, 1e-6);
}

TEST(Face, BadOutputsRaiseInsteadOfReadingPastThem)
{
    const std::string prefix = "Face detection post processor: ";
    const std::vector<float> few(10, 0.5f);
    // Each case starts from a valid frame and damages one thing in the tensors or the document.
    // The one with shape {0, 896, 16} has the right last two dimensions and yet holds no values,
    // so looking at those two alone would not catch it.
    const struct {
        const char* what;
        std::function<void(KZ::BasicTensorVector&)> change;
        json post;
        KZ::KZErrorID id;
        std::string text;
    } cases[] = {
        {"one tensor", [](auto& f) { f.pop_back(); }, json::object(), KZ::ERR_INCORRECT_PARAMETER,
         prefix + "two output tensors are expected, 1 supplied"},
        {"int8 tensor", [](auto& f) { f.push_back(kztest::tensorOf<int8_t>(9, "x", {1}, {1})); }, json::object(),
         KZ::ERR_INCORRECT_PARAMETER, prefix + "the input tensor #9 type int8 is not supported"},
        {"three input ids", [](auto&) {}, {{"PostProcessorInputs", {0, 1, 2}}}, KZ::ERR_INCORRECT_VALUE,
         "Face PostProcessor expects two inputs. Number found specified in JSON: 3"},
        {"unknown box id", [](auto&) {}, {{"PostProcessorInputs", {4, 1}}}, KZ::ERR_EXECUTION_FAILED,
         "input_box_idx != -1"},
        {"unknown score id", [](auto&) {}, {{"PostProcessorInputs", {0, 4}}}, KZ::ERR_EXECUTION_FAILED,
         "input_class_idx != -1"},
        {"no score shape", [](auto& f) { f[1].m_shape = {1, kAnchors128}; }, json::object(),
         KZ::ERR_EXECUTION_FAILED, "input_class_idx != -1"},
        {"score count", [&](auto& f) { f[1] = kztest::tensorOf<float>(1, "s", {1, 10, 1}, few); }, json::object(),
         KZ::ERR_INCORRECT_PARAMETER, prefix + "the score tensor #1 holds 10 scores, the model input lays out 896"},
        {"two-dimensional boxes", [](auto& f) { f[0].m_shape = {kAnchors128, 16}; }, json::object(),
         KZ::ERR_INCORRECT_PARAMETER, prefix + "the box tensor #0 of shape 896x16 has fewer than 3 dimensions"},
        {"few rows", [](auto& f) { f[0] = kztest::tensorOf<float>(0, "b", {1, 895, 16}, {}); }, json::object(),
         KZ::ERR_INCORRECT_PARAMETER, "does not hold 16 values for each of 896 anchors"},
        {"short rows", [](auto& f) { f[0] = kztest::tensorOf<float>(0, "b", {1, kAnchors128, 15}, {}); },
         json::object(), KZ::ERR_INCORRECT_PARAMETER, "does not hold 16 values for each of 896 anchors"},
        {"rows beyond the data", [](auto& f) { f[0] = kztest::tensorOf<float>(0, "b", {0, kAnchors128, 16}, {}); },
         json::object(), KZ::ERR_INCORRECT_PARAMETER, "does not hold 16 values for each of 896 anchors"},
    };
    FaceOutputs outputs;
    outputs.set(0, 0.9f, {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KZ::BasicTensorVector frame = outputs.frame();
        c.change(frame);
        // The detector is made outside the expected-error call, so a case passes only when forward
        // raises. Even three input ids in the document are accepted at creation and refused only
        // here.
        const auto detector = faceDetector(c.post);
        kztest::expectKZError([&] { detector->forward(frame); }, c.id, c.text);
    }

    KZ::BasicTensorVector frame = outputs.frame();
    // The width is 0, so the anchor list is empty, and this is reported as an error rather than as
    // a frame without faces.
    kztest::expectKZError([&] { faceDetector(json::object(), 0, 128)->forward(frame); }, KZ::ERR_INCORRECT_PARAMETER,
                          prefix + "the model input size 0x128 lays out no anchors");
}

}  // namespace
