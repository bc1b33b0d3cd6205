/*
 * Checks the PoseDetection postprocessor, which turns a heat map, a short offsets map and a mid
 * offsets map into a JSON array of people with 17 landmarks. poseDocument builds the settings,
 * poseMake creates the postprocessor through the factory, and twoPeople sets up a scene whose
 * landmark positions can be computed in advance. Tests hand forward a fresh set of tensors per
 * run, because it takes the tensors out of the vector it is given. The cases cover tensor order,
 * choice by id, clamping to the model input, refusals with their error ids, and the empty result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_postprocess_pose_detection.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/postprocess/pose_test_helpers.h"

namespace {

using KZ::json;
using kztest::PoseScene;

// Input pixels per grid cell: cell 32 of a 33-wide grid lies at 32 * 8 = 256, just inside the 257
// pixel input.
constexpr int kStride = 8;

json poseDocument(const json& post = json::object(), int width = 257, int height = 257)
{
    json entry = {{"Stride", kStride}};
    // Merged last, so entries of post replace the defaults: {"Stride", 0} overrides the 8 set
    // above.
    entry.update(post);
    return kztest::detectionDocument("PoseDetection", width, height, 1, entry);
}

// Goes through the factory, so the type name in the document selects the class and the tests see
// it through the Postprocess interface.
std::unique_ptr<KZ::Postprocess> poseMake(const json& document)
{
    return KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(document));
}

// A 33 x 33 grid with two people; offsets in input pixels, as models give them.
PoseScene twoPeople()
{
    PoseScene scene(33, 33);
    scene.personAdd(2, 3, kztest::uniformLogits(4.0f), kStride);
    // This person has the higher logits, 6 against 4, and is therefore expected first in the
    // results although it is added last.
    scene.personAdd(20, 25, kztest::uniformLogits(6.0f), kStride);
    return scene;
}

// row and column are the cell that was passed to personAdd; keypointCell derives the cell of each
// landmark from it. A failed ASSERT ends this helper, not the calling test.
void expectPersonAt(const json& p, int row, int column)
{
    ASSERT_EQ(p.at("landmarks").size(), 17u);
    for (int k = 0; k < 17; ++k) {
        const auto [r, c] = PoseScene::keypointCell(row, column, k);
        const json& landmark = p.at("landmarks").at(static_cast<size_t>(k)).at("landmark");
        // x comes first and is column times stride, y is row times stride, both capped at 257:
        // column 28 gives 224, column 34 gives 272 and so 257.
        EXPECT_DOUBLE_EQ(landmark.at(0).get<double>(), std::min(257.0, c * kStride * 1.0)) << k;
        EXPECT_DOUBLE_EQ(landmark.at(1).get<double>(), std::min(257.0, r * kStride * 1.0)) << k;
    }
}

TEST(PoseDetection, MapsInAnyOrderGiveTheKnownPoses)
{
    const auto postprocessor = poseMake(poseDocument());
    const PoseScene scene = twoPeople();
    json first;
    for (const std::vector<size_t>& order : std::vector<std::vector<size_t>>{{0, 1, 2}, {2, 0, 1}, {1, 2, 0}}) {
        KZ::BasicTensorVector maps = scene.tensors();
        KZ::BasicTensorVector frame;
        // Moving leaves maps without its tensors, hence the new set per order. No
        // PostProcessorInputs is given, so the roles must be found from the channel counts.
        for (const size_t i : order) {
            frame.push_back(std::move(maps[i]));
        }
        const json result = postprocessor->forward(frame);
        EXPECT_TRUE(frame.empty());
        ASSERT_EQ(result.size(), 2u);
        expectPersonAt(result[0], 20, 25);
        expectPersonAt(result[1], 2, 3);
        EXPECT_NEAR(result[0].at("score").get<double>(), kztest::keypointProbability(6.0f), 1e-6);
        // Null until the first order has run; the later orders must then give exactly the same
        // JSON, scores included.
        if (first.is_null()) {
            first = result;
        }
        EXPECT_EQ(result, first);
    }
}

TEST(PoseDetection, LandmarkObjectsNameLinkAndClamp)
{
    const auto postprocessor = poseMake(poseDocument());
    KZ::BasicTensorVector frame = twoPeople().tensors();
    const json result = postprocessor->forward(frame);
    ASSERT_EQ(result.size(), 2u);
    // The links reported: the skeleton without face and nose-to-shoulder
    // links, plus shoulder-shoulder and hip-hip.
    const std::vector<std::vector<int>> connect = {{},     {},     {},       {},       {},      {7, 11, 6},
                                                   {8, 12, 5}, {9, 5}, {10, 6}, {7},   {8},     {13, 5, 12},
                                                   {14, 6, 11}, {15, 11}, {16, 12}, {13}, {14}};
    const char* const names[] = {"Nose",      "LeftEye",    "RightEye",  "LeftEar",    "RightEar",  "LeftShoulder",
                                 "RightShoulder", "LeftElbow", "RightElbow", "LeftWrist", "RightWrist", "LeftHip",
                                 "RightHip",  "LeftKnee",   "RightKnee", "LeftAnkle",  "RightAnkle"};
    for (const json& p : result) {
        // Links are listed at both ends: 5 names 7, 11 and 6, and each of those names 5 in turn.
        // Landmarks 0 to 4 have an empty list.
        for (size_t k = 0; k < 17; ++k) {
            const json& landmark = p.at("landmarks").at(k);
            // The five fields are landmark, label, category_id, connect and score; one more or one
            // fewer fails here.
            EXPECT_EQ(landmark.size(), 5u);
            EXPECT_EQ(landmark.at("label"), names[k]);
            EXPECT_EQ(landmark.at("category_id"), static_cast<int>(k));
            EXPECT_TRUE(landmark.at("category_id").is_number_integer());
            EXPECT_EQ(landmark.at("connect").get<std::vector<int>>(), connect[k]) << k;
            EXPECT_TRUE(landmark.at("score").is_number_float());
        }
    }
    // The second person's right-most column lies at 28 * 8 = 224; a person at
    // column 31 reaches 34 * 8 = 272 > 257 and is reported at 257.
    PoseScene edge(33, 35);
    // The grid is 35 columns wide so that column 31 + 3 = 34 still exists.
    edge.personAdd(10, 31, kztest::uniformLogits(5.0f), kStride);
    KZ::BasicTensorVector edge_frame = edge.tensors();
    const json clamped = postprocessor->forward(edge_frame);
    ASSERT_EQ(clamped.size(), 1u);
    expectPersonAt(clamped[0], 10, 31);
    // Landmark 3 lies beyond the right edge. The literal 257 keeps this check independent of the
    // cap computed in expectPersonAt.
    EXPECT_DOUBLE_EQ(clamped[0]["landmarks"][3]["landmark"][0].get<double>(), 257.0);
}

TEST(PoseDetection, MapsChosenByIdsWhateverTheirChannels)
{
    // The position in the list gives the role and the value gives the tensor id, so the ids need
    // not be in rising order.
    const auto postprocessor = poseMake(poseDocument({{"PostProcessorInputs", {5, 7, 6}}}));
    const PoseScene scene = twoPeople();
    // Heat map id 5, short offsets id 7, mid offsets id 6.
    KZ::BasicTensorVector frame = scene.tensors(5, 7, 6);
    const json result = postprocessor->forward(frame);
    ASSERT_EQ(result.size(), 2u);
    expectPersonAt(result[0], 20, 25);
    // Swapping the ids of the offsets makes the maps too short for their roles.
    KZ::BasicTensorVector swapped = scene.tensors(5, 6, 7);
    // The short offsets have 34 channels, two per landmark, so 33 * 33 * 34 = 37026 values stand
    // where 33 * 33 * 64 = 69696 are needed. The 64-channel map in the short role is longer than
    // needed, so the message speaks of the mid offsets.
    kztest::expectKZError([&] { postprocessor->forward(swapped); }, KZ::ERR_INCONSISTENT_DATA,
                          "the mid offsets map holds 37026 values, fewer than the 33 x 33 x 64");
    // The vector is emptied even when forward throws after taking the tensors.
    EXPECT_TRUE(swapped.empty());
}

TEST(PoseDetection, AssertionTable)
{
    const PoseScene scene = twoPeople();
    const auto postprocessor = poseMake(poseDocument());
    {
        KZ::BasicTensorVector four = scene.tensors();
        four.push_back(kztest::tensorOf<float>(9, "extra", {1, 33, 33, 17}, {}));
        kztest::expectKZError([&] { postprocessor->forward(four); }, KZ::ERR_EXECUTION_FAILED,
                              "Condition 'input.size() == 3' is not met: input.size() is 4");
        ASSERT_EQ(four.size(), 4u);
        EXPECT_NE(four[0].m_data, nullptr);  // refused before any tensor is touched
    }
    {
        KZ::BasicTensorVector frame = scene.tensors();
        // The stride is checked in forward, not when the postprocessor is built, so creation
        // stands outside the expected error.
        const auto zero_stride = poseMake(poseDocument({{"Stride", 0}}));
        kztest::expectKZError([&] { zero_stride->forward(frame); }, KZ::ERR_EXECUTION_FAILED,
                              "Condition 'm_stride > 0' is not met");
    }
    const struct {
        const char* role;
        size_t slot;
        const char* text;
    } replaced[] = {
        {"short offsets as a second heat map", 1, "'input_shorts.empty() is false' is not met"},
        {"mid offsets as a second heat map", 2, "'input_mids.empty() is false' is not met"},
    };
    for (const auto& c : replaced) {
        KZ::BasicTensorVector frame = scene.tensors();
        // Seventeen channels mark a heat map, so the replaced role is left without a tensor: slot
        // 1 leaves the short offsets empty, slot 2 the mid offsets.
        frame[c.slot] = kztest::tensorOf<float>(4, "other", {1, 33, 33, 17}, {});
        kztest::expectKZError([&] { postprocessor->forward(frame); }, KZ::ERR_EXECUTION_FAILED, c.text);
        EXPECT_TRUE(frame.empty()) << c.role;
    }
    KZ::BasicTensorVector unknown = scene.tensors();
    // Twenty channels match none of the three roles, which have 17, 34 and 64.
    unknown[2] = kztest::tensorOf<float>(4, "other", {1, 33, 33, 20}, {});
    kztest::expectKZError([&] { postprocessor->forward(unknown); }, KZ::ERR_NOT_SUPPORTED,
                          "DetectionPostprocess: input tensor is unknown");
    EXPECT_EQ(unknown[0].m_data, nullptr);  // handled before the unknown one
}

TEST(PoseDetection, RefusesMalformedInput)
{
    const PoseScene scene = twoPeople();
    const struct {
        const char* name;
        json post;
        int change;  // 0: none, 1: first tensor flat, 2: int8 heat map, 3: short heat map
        KZ::KZErrorID id;
        const char* text;
    } cases[] = {
        {"two ids for three maps", {{"PostProcessorInputs", {0, 1}}}, 0, KZ::ERR_INCORRECT_VALUE,
         "PostProcessorInputs names 2 tensors"},
        {"negative MaxDetections", {{"MaxDetections", -1}}, 0, KZ::ERR_INCORRECT_VALUE,
         "MaxDetections must not be negative"},
        {"first tensor of two dimensions", json::object(), 1, KZ::ERR_INCONSISTENT_DATA,
         "needs the layout [1, H, W, C]"},
        {"int8 heat map", json::object(), 2, KZ::ERR_NOT_SUPPORTED, "has element type KZ_INT8"},
        {"heat map chosen by id smaller than the grid", {{"PostProcessorInputs", {0, 1, 2}}}, 3,
         KZ::ERR_INCONSISTENT_DATA, "the heat map holds 17 values"},
    };
    for (const auto& c : cases) {
        // Settings such as a negative MaxDetections are accepted here; the error must come from
        // forward, the one call that is wrapped.
        const auto postprocessor = poseMake(poseDocument(c.post));
        KZ::BasicTensorVector frame = scene.tensors();
        if (c.change == 1) {
            frame[0] = kztest::tensorOf<float>(0, "flat", {33 * 33 * 17}, {});
        } else if (c.change == 2) {
            frame[0] = KZ::BasicTensor(0, "int8", {1, 33, 33, 17}, KZ_INT8);
        } else if (c.change == 3) {
            frame[0] = kztest::tensorOf<float>(0, "tiny", {1, 1, 1, 17}, {});
            // After the swap the short offsets come first and give a 33 x 33 grid, which needs 33
            // * 33 * 17 = 18513 heat values, while the tensor with id 0 holds 17.
            std::swap(frame[0], frame[1]);  // the grid comes from the first tensor
        }
        SCOPED_TRACE(c.name);
        kztest::expectKZError([&] { postprocessor->forward(frame); }, c.id, c.text);
    }
}

TEST(PoseDetection, LowHeatGivesAnEmptyArray)
{
    const auto postprocessor = poseMake(poseDocument());
    // Nobody is added to the scene, so no pose can start.
    PoseScene scene(9, 9);
    KZ::BasicTensorVector frame = scene.tensors();
    const json result = postprocessor->forward(frame);
    // A null JSON value would also pass the empty() check below, so the array type is required
    // separately.
    EXPECT_TRUE(result.is_array());
    EXPECT_TRUE(result.empty());
}

}  // namespace
