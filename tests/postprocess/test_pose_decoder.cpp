/*
 * Checks the pose decoder from its keypoint and edge tables up to complete decodes, using small
 * synthetic grids whose correct answer can be worked out by hand. The early tests call single
 * stages directly: bilinear sampling, dequantisation, the queue of root keypoints, the step along
 * one edge and the soft suppression. The later ones go through the local decode helper or call
 * acquireAllPoses themselves, so they also cover the thresholds, the detection limit, the output
 * scale and the refusal of inconsistent input. PoseScene supplies the heat, mid offset and short
 * offset maps, which are flat vectors with the channels of one cell stored together. Heat values
 * are logits, while the thresholds given to a full decode are probabilities.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_pose_detection_decoder.h"
#include "tests/postprocess/pose_test_helpers.h"

namespace {

using kztest::PoseScene;

// Settings of one decode; a test changes just the field it is about. With stride 1 the resulting
// coordinates are plain grid cells, so they can be compared with PoseScene cells directly.
struct Decode {
    int max_detections = 10;
    float score_threshold = 0.3f;
    float nms_radius = 2.0f;  // grid cells
    int stride = 1;
    float pose_threshold = 0.8f;
};

std::vector<pose::Pose> decode(const PoseScene& scene, const Decode& d = Decode())
{
    // A decode that left these placeholders in place would report three poses too many, which the
    // size and empty checks of the callers would catch, even for a limit of 0 detections.
    std::vector<pose::Pose> poses(3);  // replaced, not appended to
    pose::acquireAllPoses(scene.heat, scene.mids, scene.shorts, scene.H, scene.W, d.max_detections, d.score_threshold,
                          d.nms_radius, d.stride, 5, d.pose_threshold, poses);
    return poses;
}

// The row and column are those given to personAdd, and the scale is the stride of the decode: with
// stride 8, a keypoint in cell (9, 12) is expected at y 72, x 96.
void expectPoseAt(const pose::Pose& p, int row, int column, float scale)
{
    for (int k = 0; k < 17; ++k) {
        const auto [r, c] = PoseScene::keypointCell(row, column, k);
        EXPECT_FLOAT_EQ(p.keypoints[static_cast<size_t>(k)].y, static_cast<float>(r) * scale) << "keypoint " << k;
        EXPECT_FLOAT_EQ(p.keypoints[static_cast<size_t>(k)].x, static_cast<float>(c) * scale) << "keypoint " << k;
    }
}

TEST(PoseTables, EdgesReverseAndAdjacencyFollowsEdgeOrder)
{
    EXPECT_STREQ(pose::s_KeypointNames[0], "Nose");
    EXPECT_STREQ(pose::s_KeypointNames[5], "LeftShoulder");
    EXPECT_STREQ(pose::s_KeypointNames[16], "RightAnkle");
    // The table holds 16 forward edges followed by the same edges reversed, so edge e and edge 16
    // + e join the same two keypoints. Edge 15 runs from 14 to 16, hence edge 31 from 16 to 14.
    for (int e = 0; e < 16; ++e) {
        EXPECT_EQ(pose::s_EdgeList[16 + e].parent, pose::s_EdgeList[e].child);
        EXPECT_EQ(pose::s_EdgeList[16 + e].child, pose::s_EdgeList[e].parent);
    }
    EXPECT_EQ(pose::s_EdgeList[7].parent, 5);
    EXPECT_EQ(pose::s_EdgeList[7].child, 11);
    EXPECT_EQ(pose::s_EdgeList[31].parent, 16);
    EXPECT_EQ(pose::s_EdgeList[31].child, 14);
    const pose::AdjacencyList adjacency = pose::adjacencyListBuild();
    EXPECT_EQ(adjacency.childIds[0], (std::vector<int32_t>{1, 2, 5, 6}));
    EXPECT_EQ(adjacency.edgeIds[0], (std::vector<int32_t>{0, 2, 4, 10}));
    // Children come in edge order, so those reached by forward edges precede those reached by
    // reversed ones. Keypoint 5 reaches 7 and 11 by edges 5 and 7, then 0 by edge 20, the reverse
    // of edge 4.
    EXPECT_EQ(adjacency.childIds[5], (std::vector<int32_t>{7, 11, 0}));
    EXPECT_EQ(adjacency.edgeIds[5], (std::vector<int32_t>{5, 7, 20}));
    EXPECT_EQ(adjacency.childIds[16], (std::vector<int32_t>{14}));
}

TEST(PoseSampling, ExactAtCellsBilinearBetweenClampedOutside)
{
    // 3 x 4 grid, 2 channels: channel 0 = 10 * row + column, channel 1 = -channel 0.
    const int H = 3;
    const int W = 4;
    std::vector<float> map(static_cast<size_t>(H * W * 2));
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
            map[static_cast<size_t>((r * W + c) * 2)] = static_cast<float>(10 * r + c);
            map[static_cast<size_t>((r * W + c) * 2 + 1)] = -static_cast<float>(10 * r + c);
        }
    }
    // The channels are requested as 1, then 0, and the result keeps that order: entry 0 is the
    // negated value and entry 1 the positive one that the checks below read.
    const auto sample = [&](float y, float x) { return pose::tensorSampleAtMultipleChannels(map, H, W, 2, y, x, {1, 0}); };
    EXPECT_EQ(sample(2, 3), (std::vector<float>{-23, 23}));
    // The map is linear in row and column, so interpolation must reproduce the formula: 10 * 0.5 +
    // 1.5 = 6.5.
    EXPECT_FLOAT_EQ(sample(0.5f, 1.5f)[1], 6.5f);
    EXPECT_FLOAT_EQ(sample(1.25f, 0)[1], 12.5f);
    // Outside the grid both interpolation rows (columns) are the border one.
    EXPECT_FLOAT_EQ(sample(-0.5f, 1)[1], 1.0f);
    // Row 2.5 lies beyond the last row, 2, and reads it without extrapolating: 10 * 2 + 1 = 21,
    // not 26.
    EXPECT_FLOAT_EQ(sample(H - 0.5f, 1)[1], 21.0f);
    EXPECT_FLOAT_EQ(sample(1, -7.0f)[1], 10.0f);
    EXPECT_FLOAT_EQ(sample(1, 40.0f)[1], 13.0f);
    EXPECT_FLOAT_EQ(sample(-3, 99)[1], 3.0f);
    // NaN positions read the border instead of an arbitrary cell.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Only the number of values is fixed here, one for each requested channel.
    EXPECT_EQ(sample(nan, nan).size(), 2u);
    // Grids the map does not cover, empty grids and channels beyond C are refused.
    for (const auto& [h, w, c, channel] : {std::array<int, 4>{4, 4, 2, 0}, {0, 4, 2, 0}, {3, 4, 2, 2}, {3, 4, 2, -1}}) {
        // In turn: a 4 x 4 x 2 grid needs 32 values but the map has 24, a grid without rows,
        // channel 2 where only 0 and 1 exist, and a negative channel.
        kztest::expectKZError([&] { pose::tensorSampleAtMultipleChannels(map, h, w, c, 0, 0, {channel}); },
                              KZ::ERR_INCORRECT_API_USAGE, "outside its grid or channels");
    }
}

TEST(PoseDequantize, FloatInt32AndUint8)
{
    // Float and int32 values are just multiplied by the extra factor, so both types give the same
    // result: 250 * 0.5 = 125.
    const std::vector<float> values{-3, 0, 4, 250};
    const auto f = pose::tensorDequantize(kztest::tensorOf<float>(0, "f", {1, 2, 2, 1}, values), 0.5f);
    const auto i = pose::tensorDequantize(
        kztest::tensorOf<int32_t>(0, "i", {1, 2, 2, 1}, std::vector<int32_t>{-3, 0, 4, 250}), 0.5f);
    EXPECT_EQ(f, (std::vector<float>{-1.5f, 0, 2, 125}));
    EXPECT_EQ(f, i);
    // For uint8 the zero point is subtracted first, then the tensor's scale and the extra factor
    // apply: (0 - 128) * 0.05 * 2 = -12.8 and (255 - 128) * 0.05 * 2 = 12.7.
    const auto q = pose::tensorDequantize(
        kztest::tensorOf<uint8_t>(0, "q", {1, 2, 2, 1}, std::vector<uint8_t>{0, 128, 130, 255}, 0.05, 128), 2.0f);
    ASSERT_EQ(q.size(), 4u);
    EXPECT_FLOAT_EQ(q[0], -12.8f);
    EXPECT_FLOAT_EQ(q[1], 0.0f);
    EXPECT_FLOAT_EQ(q[2], 0.2f);
    EXPECT_FLOAT_EQ(q[3], 12.7f);
}

TEST(PoseDequantize, RefusesPerAxisQuantisationAndOtherTypes)
{
    KZ::BasicTensor per_axis = kztest::tensorOf<uint8_t>(3, "q", {1, 1, 1, 2}, std::vector<uint8_t>{1, 2});
    per_axis.m_quant_params.m_axis = 3;
    per_axis.m_quant_params.m_scales = {{0.1, 0}, {0.2, 0}};
    kztest::expectKZError([&] { pose::tensorDequantize(per_axis, 1.0f); }, KZ::ERR_EXECUTION_FAILED,
                          "Per axis quantization is not supported");
    // The same call again, this time matching the part of the message that quotes the failed
    // condition.
    kztest::expectKZError(
        [&] { pose::tensorDequantize(per_axis, 1.0f); }, KZ::ERR_EXECUTION_FAILED,
        "quant_params.quant_params().size() == 1");
    for (const KZType type : {KZ_INT8, KZ_UINT16, KZ_DBL, KZ_INT64}) {
        const KZ::BasicTensor other(5, "other", {1, 2, 2, 17}, type);
        kztest::expectKZError([&] { pose::tensorDequantize(other, 1.0f); }, KZ::ERR_NOT_SUPPORTED,
                              "only KZ_FLT, KZ_UINT8 and KZ_INT32");
    }
}

TEST(PoseRoots, EqualNeighbouringMaximaBothQualifyAndPositionsClamp)
{
    // The queue builder compares raw heat with its threshold, here 0. Of the six peaks set below,
    // one falls to the threshold and one to a larger neighbour, which leaves four roots.
    PoseScene scene(4, 5);
    scene.heat[scene.at(1, 1, 17, 3)] = 2.0f;
    scene.heat[scene.at(1, 2, 17, 3)] = 2.0f;  // equal neighbour: both are maxima
    scene.heat[scene.at(3, 4, 17, 3)] = 1.0f;
    scene.heat[scene.at(2, 4, 17, 3)] = 1.5f;  // strictly larger neighbour: (3, 4) is no maximum
    scene.heat[scene.at(0, 0, 17, 7)] = 0.5f;
    scene.heat[scene.at(3, 0, 17, 7)] = -1.0f;  // below the threshold
    // The corner root's offsets point outside the grid: it lands on the border.
    scene.shorts[scene.at(0, 0, 34, 7)] = -4.0f;
    // Short offsets hold the row shifts in channels 0 to 16 and the column shifts in 17 to 33. For
    // keypoint 7 in cell (0, 0) they give row -4 and column 9, clamped to 0 and to the last
    // column, 4.
    scene.shorts[scene.at(0, 0, 34, 17 + 7)] = 9.0f;
    pose::KeypointQueue queue = pose::BuildKeypointWithScoreQueue(scene.heat, scene.shorts, 4, 5, 17, 0.0f, 1);
    std::vector<pose::Keypoint> roots;
    while (!queue.empty()) {
        roots.push_back(queue.top());
        queue.pop();
    }
    ASSERT_EQ(roots.size(), 4u);
    EXPECT_EQ(roots[0].id, 3);
    EXPECT_EQ(roots[1].id, 3);
    EXPECT_FLOAT_EQ(roots[0].score, 2.0f);
    // The two roots of score 2.0 tie, so the sums hold in whichever order they pop: rows 1 + 1 and
    // columns 1 + 2.
    EXPECT_FLOAT_EQ(roots[0].point.y + roots[1].point.y, 2.0f);
    EXPECT_FLOAT_EQ(roots[0].point.x + roots[1].point.x, 3.0f);
    EXPECT_EQ(roots[2].id, 3);
    EXPECT_FLOAT_EQ(roots[2].point.y, 2.0f);
    EXPECT_EQ(roots[3].id, 7);
    EXPECT_FLOAT_EQ(roots[3].point.y, 0.0f);
    EXPECT_FLOAT_EQ(roots[3].point.x, 4.0f);
}

TEST(PoseQueue, PopsHighestFirst)
{
    pose::KeypointQueue queue;
    // The score 7.5 occurs twice and must come out twice, since equal scores are not merged.
    const float scores[] = {0.3f, 2.0f, -1.0f, 7.5f, 0.9f, 7.5f, 4.0f};
    for (const float score : scores) {
        queue.push(pose::Keypoint{{}, 0, score});
    }
    std::vector<float> popped;
    while (!queue.empty()) {
        popped.push_back(queue.top().score);
        queue.pop();
    }
    EXPECT_EQ(popped, (std::vector<float>{7.5f, 7.5f, 4.0f, 2.0f, 0.9f, 0.3f, -1.0f}));
}

TEST(PoseDisplacement, MidOffsetThenShortRefinementClamped)
{
    PoseScene scene(5, 5);
    // Backward edge 16 (LeftEye -> Nose) reads mid channels 32 and 48.
    scene.mids[scene.at(2, 2, 64, 32)] = 1.0f;
    // Channel 32 moves the row and channel 48 the column, so the step from (2, 2) lands on (3, 1).
    // The short offsets are therefore set in that cell, not in the source cell.
    scene.mids[scene.at(2, 2, 64, 48)] = -1.0f;
    scene.shorts[scene.at(3, 1, 34, 0)] = 0.25f;
    scene.shorts[scene.at(3, 1, 34, 17)] = 0.5f;
    const pose::Point once = pose::displacedPositionFind(scene.mids, scene.shorts, 5, 5, 17, 16, {2, 2}, 32, 0, 0);
    EXPECT_FLOAT_EQ(once.y, 3.0f);
    EXPECT_FLOAT_EQ(once.x, 1.0f);
    // The last argument is now 1 and adds one refinement read at the landing cell: (3 + 0.25, 1 +
    // 0.5).
    const pose::Point refined = pose::displacedPositionFind(scene.mids, scene.shorts, 5, 5, 17, 16, {2, 2}, 32, 0, 1);
    EXPECT_FLOAT_EQ(refined.y, 3.25f);
    EXPECT_FLOAT_EQ(refined.x, 1.5f);
    // Column 2 - 30 = -28 is clamped to the border.
    scene.mids[scene.at(2, 2, 64, 48)] = -30.0f;
    const pose::Point clamped = pose::displacedPositionFind(scene.mids, scene.shorts, 5, 5, 17, 16, {2, 2}, 32, 0, 0);
    EXPECT_FLOAT_EQ(clamped.x, 0.0f);
}

TEST(PoseDecode, SeparatePeaksGiveKnownPosesScaledByStride)
{
    PoseScene scene(16, 20);
    scene.personAdd(1, 1, kztest::uniformLogits(4.0f));
    // Added second but scoring higher, this person must come first in the result.
    scene.personAdd(9, 12, kztest::uniformLogits(6.0f));
    Decode d;
    d.stride = 8;
    const std::vector<pose::Pose> poses = decode(scene, d);
    ASSERT_EQ(poses.size(), 2u);
    // Every keypoint of each person is a root; all but the first fall within the radius.
    expectPoseAt(poses[0], 9, 12, 8.0f);
    expectPoseAt(poses[1], 1, 1, 8.0f);
    EXPECT_NEAR(poses[0].score, kztest::keypointProbability(6.0f), 1e-6);
    EXPECT_NEAR(poses[1].score, kztest::keypointProbability(4.0f), 1e-6);
    for (const float score : poses[0].keypointScores) {
        EXPECT_FLOAT_EQ(score, kztest::keypointProbability(6.0f));
    }
}

TEST(PoseDecode, EqualNeighbouringRootWithinTheRadiusIsDropped)
{
    PoseScene scene(10, 10);
    scene.personAdd(2, 2, kztest::uniformLogits(5.0f));
    const auto [r, c] = PoseScene::keypointCell(2, 2, 0);
    scene.heat[scene.at(r, c + 1, 17, 0)] = 5.0f;  // an equal nose peak next to the nose
    EXPECT_EQ(decode(scene).size(), 1u);
    // With a radius below one cell, the neighbour becomes a root of its own;
    // its pose (every other keypoint on the background) misses the pose threshold.
    Decode small;
    // The added peak is one cell away from the nose: inside the default radius of 2, outside 0.5.
    small.nms_radius = 0.5f;
    EXPECT_EQ(decode(scene, small).size(), 1u);
    small.pose_threshold = 0.0f;
    // Both limits must drop for the second pose to appear. Its nose alone contributes about 0.993
    // / 17 = 0.058 to the mean, which is under the default score threshold of 0.3 too.
    small.score_threshold = 0.01f;
    EXPECT_EQ(decode(scene, small).size(), 2u);
}

TEST(PoseDecode, PoseThresholdLimitAndLowHeat)
{
    PoseScene scene(16, 20);
    scene.personAdd(1, 1, kztest::uniformLogits(1.0f));  // mean probability 0.73 < 0.8
    scene.personAdd(9, 12, kztest::uniformLogits(5.0f));
    const std::vector<pose::Pose> poses = decode(scene);
    ASSERT_EQ(poses.size(), 1u);
    expectPoseAt(poses[0], 9, 12, 1.0f);
    Decode none;
    none.max_detections = 0;
    EXPECT_TRUE(decode(scene, none).empty());
    Decode high;
    // The logit of 0.999 is about 6.9, above the highest heat of 5, so no root is found.
    high.score_threshold = 0.999f;  // every heat value lies below its logit
    EXPECT_TRUE(decode(scene, high).empty());
    Decode one;
    // With the pose threshold at 0 both persons qualify, so it is the limit that leaves one.
    one.pose_threshold = 0.0f;
    one.max_detections = 1;
    EXPECT_EQ(decode(scene, one).size(), 1u);
}

TEST(PoseDecode, SoftKeypointSuppressionRescoresLaterPoses)
{
    pose::Pose first;
    pose::Pose second;
    pose::Pose third;
    for (int k = 0; k < 17; ++k) {
        const size_t i = static_cast<size_t>(k);
        first.keypoints[i] = {static_cast<float>(k), 0.0f};
        second.keypoints[i] = first.keypoints[i];
        // Keypoints 0 to 4 lie 0.5 from those of the first pose and are suppressed, while the
        // other twelve lie 3 away and still count.
        third.keypoints[i] = {static_cast<float>(k), k < 5 ? 0.5f : 3.0f};  // 5 keypoints within radius 1
        first.keypointScores[i] = 0.9f;
        second.keypointScores[i] = 0.8f;
        third.keypointScores[i] = 0.6f;
    }
    std::vector<pose::Pose> poses{first, second, third};
    pose::PerformSoftKeypointNMS(17, 1.0f, poses);
    EXPECT_FLOAT_EQ(poses[0].score, 0.9f);
    // The second pose coincides with the first, so none of its keypoints count. It stays at index
    // 1 although the third now scores higher: rescoring does not reorder the poses.
    EXPECT_FLOAT_EQ(poses[1].score, 0.0f);
    EXPECT_NEAR(poses[2].score, 12 * 0.6 / 17, 1e-6);
}

TEST(PoseDecode, RescoredPoseAtTheThresholdIsCut)
{
    PoseScene scene(10, 10);
    // The pose scores about (0.9997 + 16 * 0.6225) / 17 = 0.645, whose logit is about 0.6.
    // Keypoints at 0.5 are below that and cannot be roots, so the raised one has to start the
    // pose.
    std::array<float, 17> logits = kztest::uniformLogits(0.5f);
    logits[0] = 8.0f;  // the root lies far above the threshold's logit
    scene.personAdd(2, 2, logits);
    // The rescored score of the only pose: its keypoint probabilities summed in order, over 17.
    float sum = 0.0f;
    // Summing floats in another order could round differently, and the test needs the exact value
    // the decoder computes.
    for (const float logit : logits) {
        sum += kztest::keypointProbability(logit);
    }
    const float rescored = sum / 17.0f;
    Decode d;
    d.pose_threshold = 0.0f;
    d.score_threshold = rescored;
    EXPECT_TRUE(decode(scene, d).empty());
    // The comparison is strict: a score equal to the threshold is cut, and one float step lower
    // lets it pass.
    d.score_threshold = std::nextafter(rescored, 0.0f);
    ASSERT_EQ(decode(scene, d).size(), 1u);
    EXPECT_FLOAT_EQ(decode(scene, d)[0].score, rescored);
}

TEST(PoseDecode, RefusesShortMapsAndNegativeLimits)
{
    PoseScene scene(6, 6);
    std::vector<pose::Pose> poses;
    const auto run = [&](const std::vector<float>& heat, const std::vector<float>& mids,
                         const std::vector<float>& shorts, int H, int W, int max_detections) {
        pose::acquireAllPoses(heat, mids, shorts, H, W, max_detections, 0.3f, 1.0f, 8, 5, 0.8f, poses);
    };
    kztest::expectKZError([&] { run(scene.heat, scene.mids, scene.shorts, 6, 6, -1); }, KZ::ERR_INCORRECT_VALUE,
                          "MaxDetections must not be negative");
    // The scene holds 6 * 6 * 17 = 612 heat values, while a width of 7 would need 714.
    kztest::expectKZError([&] { run(scene.heat, scene.mids, scene.shorts, 6, 7, 5); }, KZ::ERR_INCONSISTENT_DATA,
                          "the heat map holds 612 values, fewer than the 6 x 7 x 17");
    std::vector<float> mids = scene.mids;
    // A full mid offsets map has 6 * 6 * 64 = 2304 values, so a single missing one is enough to be
    // refused.
    mids.pop_back();
    kztest::expectKZError([&] { run(scene.heat, mids, scene.shorts, 6, 6, 5); }, KZ::ERR_INCONSISTENT_DATA,
                          "mid offsets map holds 2303 values");
    kztest::expectKZError([&] { run(scene.heat, scene.mids, scene.shorts, -6, 6, 5); }, KZ::ERR_INCORRECT_VALUE,
                          "is negative");
    // The product of these sizes does not fit an int, so the grid must be refused before a cell
    // count is computed in that type.
    kztest::expectKZError(
        [&] { run(scene.heat, scene.mids, scene.shorts, std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 5); },
        KZ::ERR_INCORRECT_VALUE, "cells is too large");
}

TEST(PoseDecode, NanHeatAndOffsetsNeverLeaveTheGrid)
{
    PoseScene scene(8, 8);
    scene.personAdd(1, 1, kztest::uniformLogits(5.0f));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::fill(scene.shorts.begin(), scene.shorts.end(), nan);
    // Each cell has 64 mid offsets, so this spoils the first ten cells: row 0 and cells (1, 0) and
    // (1, 1).
    std::fill(scene.mids.begin(), scene.mids.begin() + 64 * 10, nan);
    scene.heat[5] = nan;
    const std::vector<pose::Pose> poses = decode(scene);
    for (const pose::Pose& p : poses) {
        for (const pose::Point& point : p.keypoints) {
            // Stride is 1, so 7 is the last cell. Comparisons with NaN are false, so a NaN
            // coordinate fails here as well.
            EXPECT_TRUE(point.y >= 0.0f && point.y <= 7.0f);
            EXPECT_TRUE(point.x >= 0.0f && point.x <= 7.0f);
        }
    }
}

}  // namespace
