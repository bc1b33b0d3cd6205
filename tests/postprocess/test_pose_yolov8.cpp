/*
 * Checks the YOLOv8 pose postprocessor on the two output layouts it reads: one concatenated
 * tensor, and split outputs with boxes, classes and keypoints for three heads. Concatenated and
 * Split build the tensors, with the scores below the threshold until a test raises some. Tests of
 * decoding go through Configured and decode and then read the stored boxes, scores and poses;
 * tests of suppression, clamping and JSON go through forward. Boxes and poses share one index per
 * candidate, which many expectations rely on. Refusals are compared by error id and message text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_pose_detection_yolov8.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;
using PoseV8 = KZ::PosePostprocessYoloV8;

// Cells of the three heads of a 640 x 640 input together: 80 * 80 + 40 * 40 + 20 * 20 = 6400 +
// 1600 + 400.
constexpr uint64_t kAnchors = 8400;

json poseDocument(int classes, const json& post = json::object(), int size = 640)
{
    return kztest::detectionDocument("PoseDetectionYoloV8", size, size, classes, post);
}

// Holds the concrete class rather than the factory's base pointer, so that tests can call
// inputDataProcess and read boxesGet, scoresGet and posesGet. A setting of the wrong kind already
// throws in this constructor.
struct Configured {
    PoseV8 pose;
    explicit Configured(const json& document) { pose.configure(KZ::ModelParamsReadAccess(document)); }
};

// A concatenated output [1, channels, anchors], channel-major, zero-filled.
struct Concatenated {
    // Four box channels, then one per class, then the keypoint values: one class and 17 keypoints
    // of 3 values need 4 + 1 + 17 * 3 = 56.
    uint64_t channels;
    uint64_t anchors;
    std::vector<float> values;
    Concatenated(uint64_t c, uint64_t a) : channels(c), anchors(a), values(c * a, 0.0f) {}
    // The anchors of one channel lie together: channel 4, anchor 30 of 8400 is at 4 * 8400 + 30 =
    // 33630. Both indices must be in range, as nothing checks them.
    void set(uint64_t channel, uint64_t anchor, float value) { values[channel * anchors + anchor] = value; }
    // Box (cx, cy, w, h) of an anchor.
    void box(uint64_t anchor, float cx, float cy, float w, float h)
    {
        set(0, anchor, cx);
        set(1, anchor, cy);
        set(2, anchor, w);
        set(3, anchor, h);
    }
    // Builds a new tensor on each call and leaves values as they are, so one object can serve
    // several runs.
    KZ::BasicTensorVector frame() const
    {
        KZ::BasicTensorVector f;
        f.push_back(kztest::tensorOf<float>(0, "output0", {1, channels, anchors}, values));
        return f;
    }
};

// The split outputs of a 640 x 640 model: three heads of 6400, 1600 and 400
// cells, one class, 17 keypoints of V values. Class logits are -20 except
// at the hit cells (+5).
struct Split {
    // True gives 4 box channels per cell, false gives 64. It must agree with the OutputYoloRegMax
    // that splitPost writes, 1 or 16.
    bool decoded_boxes;
    uint64_t V = 3;
    uint64_t cells[3] = {6400, 1600, 400};
    std::vector<float> cls[3];
    std::vector<float> kpt[3];

    explicit Split(bool decoded, uint64_t values_per_keypoint = 3) : decoded_boxes(decoded), V(values_per_keypoint)
    {
        for (int h = 0; h < 3; ++h) {
            // The logistic of -20 is about 2e-9 and that of +5 about 0.993, so just the cells
            // marked by hit become candidates.
            cls[h].assign(cells[h], -20.0f);
            kpt[h].assign(cells[h] * 17 * V, 0.0f);
        }
    }
    void hit(int head, uint64_t cell) { cls[head][cell] = 5.0f; }
    // The values of one cell lie together, unlike the channel-major Concatenated. With V = 3,
    // value 1 of keypoint 0 in cell 10 is at (10 * 17 + 0) * 3 + 1 = 511.
    float& value(int head, uint64_t cell, uint64_t k, uint64_t v) { return kpt[head][(cell * 17 + k) * V + v]; }

    // Box and class outputs of each head, then the keypoints: one output for
    // all heads (seven) or one per head (nine); listed in the given order.
    KZ::BasicTensorVector frame(bool one_keypoint_output, const std::vector<size_t>& order = {}) const
    {
        // 64 channels are four box sides of 16 bins each, matching an OutputYoloRegMax of 16.
        const uint64_t box_channels = decoded_boxes ? 4 : 64;
        KZ::BasicTensorVector all;
        // Ids follow the order of creation: boxes 0, 2, 4, classes 1, 3, 5, keypoints 6 or 6 to 8.
        // The id lists and expected messages in the tests depend on this.
        int32_t id = 0;
        for (int h = 0; h < 3; ++h) {
            all.push_back(kztest::tensorOf<float>(id++, "box", {1, cells[h], box_channels}, {}));
            all.push_back(kztest::tensorOf<float>(id++, "cls", {1, cells[h], 1}, cls[h]));
        }
        if (one_keypoint_output) {
            std::vector<float> rows;
            // Joined head by head, so the rows of head 1 start at 6400 and those of head 2 at
            // 8000.
            for (int h = 0; h < 3; ++h) {
                rows.insert(rows.end(), kpt[h].begin(), kpt[h].end());
            }
            all.push_back(kztest::tensorOf<float>(id++, "kpt", {1, kAnchors, 17 * V}, rows));
        } else {
            for (int h = 0; h < 3; ++h) {
                all.push_back(kztest::tensorOf<float>(id++, "kpt", {1, cells[h], 17 * V}, kpt[h]));
            }
        }
        if (order.empty()) {
            return all;
        }
        KZ::BasicTensorVector ordered;
        for (const size_t i : order) {
            // The tensors are moved out of all, so an index may appear in order just once, and an
            // index left out drops that output. The ids stay with their tensors.
            ordered.push_back(std::move(all[i]));
        }
        return ordered;
    }
};

json splitPost(bool decoded_boxes, const json& extra = json::object())
{
    json post = {{"OutputYoloRegMax", decoded_boxes ? 1 : 16}};
    // Applied last, so extra can add settings or replace OutputYoloRegMax.
    post.update(extra);
    return post;
}

// Runs the decoding alone, so that the candidates can be read as stored, before forward suppresses
// and clamps them and turns them into JSON.
void decode(PoseV8& pose, KZ::BasicTensorVector& frame)
{
    for (KZ::BasicTensor& tensor : frame) {
        // Reads m_shape[1], so a tensor needs at least two dimensions here; one of shape [1, a, b]
        // keeps its shape. Flat tensors are therefore tested through forward.
        tensor.reshapeTo({1, tensor.m_shape[1], tensor.m_shape.back()}, KZ_UNDEFINED);
    }
    pose.inputDataProcess(frame);
}

TEST(PoseYoloV8Concatenated, OnlyAnchorsReachingTheThresholdInStoredUnits)
{
    Concatenated out(56, kAnchors);
    // 0.3 equals the threshold and passes, 0.29 does not, so anchors 10 and 30 remain, in that
    // order.
    out.set(4, 10, 0.3f);
    out.set(4, 20, 0.29f);
    out.set(4, 30, 0.9f);
    out.box(30, 320, 240, 40, 80);
    for (uint64_t k = 0; k < 17; ++k) {
        // Channels 5, 6 and 7 are x, y and confidence of keypoint 0; each further keypoint lies 3
        // channels on.
        out.set(5 + 3 * k, 30, 100.0f + k);
        out.set(6 + 3 * k, 30, 200.0f + k);
        out.set(7 + 3 * k, 30, -0.5f);  // confidence taken as stored
    }
    Configured c(poseDocument(1, {{"OutputConfThreshold", 0.3}}));
    KZ::BasicTensorVector frame = out.frame();
    decode(c.pose, frame);
    ASSERT_EQ(c.pose.boxesGet().size(), 2u);
    ASSERT_EQ(c.pose.posesGet().size(), 2u);
    EXPECT_EQ(c.pose.scoresGet(), (std::vector<float>{0.3f, 0.9f}));
    const KZ::NMS::BoxCornerEnc box = c.pose.boxesGet()[1];
    // Centre and size become corners: 320 minus and plus 40 / 2 gives 300 and 340, 240 minus and
    // plus 80 / 2 gives 200 and 280.
    EXPECT_FLOAT_EQ(box.xmin, 300);
    EXPECT_FLOAT_EQ(box.ymin, 200);
    EXPECT_FLOAT_EQ(box.xmax, 340);
    EXPECT_FLOAT_EQ(box.ymax, 280);
    const pose::PoseYoloV8& record = c.pose.posesGet()[1];
    ASSERT_EQ(record.landmarks.size(), 17u);
    EXPECT_EQ(record.landmarks[16], (std::vector<float>{116, 216, -0.5f}));
    EXPECT_FLOAT_EQ(record.landmarkScores[4], -0.5f);

    // Two classes: a class value under the threshold is stored as 0.
    Concatenated two(57, 100);
    two.set(4, 5, 0.29f);
    two.set(5, 5, 0.31f);
    two.box(5, 100, 100, 10, 10);
    Configured c2(poseDocument(2));
    KZ::BasicTensorVector frame2 = two.frame();
    decode(c2.pose, frame2);
    // scoresGet holds one value per class for each candidate, so this single anchor gives two
    // entries. It is kept because its second class passes, and the first class is zeroed instead
    // of keeping its 0.29.
    EXPECT_EQ(c2.pose.scoresGet(), (std::vector<float>{0.0f, 0.31f}));
}

template <typename T>
void quantisedThresholdCase(double scale, int64_t zero, T at_threshold)
{
    const uint64_t channels = 4 + 1 + 17 * 3;
    // Filling with the zero point makes the other values a real 0; with scale 0.01 and zero point
    // 10, a stored 0 would mean -0.1.
    std::vector<T> values(channels * 3, static_cast<T>(zero));
    values[4 * 3 + 0] = at_threshold;                        // anchor 0 passes
    values[4 * 3 + 1] = static_cast<T>(at_threshold - 1);    // anchor 1 does not
    values[4 * 3 + 2] = static_cast<T>(at_threshold + 100);  // anchor 2 passes
    Configured c(poseDocument(1, {{"OutputConfThreshold", 0.3}}));
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<T>(0, "q", {1, channels, 3}, values, scale, zero));
    decode(c.pose, frame);
    ASSERT_EQ(c.pose.scoresGet().size(), 2u);
    EXPECT_NEAR(c.pose.scoresGet()[0], (at_threshold - zero) * scale, 1e-6);
    EXPECT_NEAR(c.pose.scoresGet()[1], (at_threshold + 100 - zero) * scale, 1e-6);
    EXPECT_NEAR(c.pose.posesGet()[0].landmarkScores[0], 0.0, 1e-6);  // (zero - zero) * scale
}

TEST(PoseYoloV8Concatenated, QuantisedThresholdInStoredUnits)
{
    quantisedThresholdCase<uint8_t>(0.01, 10, 40);        // 0.3 / 0.01 + 10 = 40
    quantisedThresholdCase<uint16_t>(0.001, 1000, 1300);  // 0.3 / 0.001 + 1000 = 1300
}

TEST(PoseYoloV8Concatenated, NormalisedBoxesAndKeypointsJudgedApart)
{
    // At scale 1 the values are fractions of the input, at 400 they are pixels. Setting the two
    // scales apart shows that fractional boxes are scaled by 640 without touching pixel keypoints,
    // and the other way round.
    const auto run = [](float box_scale, float keypoint_scale) {
        Concatenated out(4 + 1 + 17 * 3, 4);
        out.set(4, 1, 0.8f);
        out.box(1, 0.5f * box_scale, 0.25f * box_scale, 0.2f * box_scale, 0.1f * box_scale);
        for (uint64_t k = 0; k < 17; ++k) {
            out.set(5 + 3 * k, 1, 0.5f * keypoint_scale);
            out.set(6 + 3 * k, 1, 0.25f * keypoint_scale);
        }
        Configured c(poseDocument(1, json::object(), 640));
        KZ::BasicTensorVector frame = out.frame();
        decode(c.pose, frame);
        return std::make_pair(c.pose.boxesGet().at(0), c.pose.posesGet().at(0).landmarks[3]);
    };
    const auto [box_n, kpt_px] = run(1.0f, 400.0f);
    // xmin is 0.5 - 0.2 / 2 = 0.4 and ymax is 0.25 + 0.1 / 2 = 0.3 of the input, so 256 and 192
    // pixels. The keypoint x stays at 0.5 * 400 = 200.
    EXPECT_FLOAT_EQ(box_n.xmin, 0.4f * 640);
    EXPECT_FLOAT_EQ(box_n.ymax, 0.3f * 640);
    EXPECT_FLOAT_EQ(kpt_px[0], 200.0f);
    const auto [box_px, kpt_n] = run(400.0f, 1.0f);
    // The box is in pixels already: 200 - 80 / 2 = 160. The keypoint is scaled: 0.5 * 640 = 320
    // and 0.25 * 640 = 160.
    EXPECT_FLOAT_EQ(box_px.xmin, 160.0f);
    EXPECT_FLOAT_EQ(kpt_n[0], 320.0f);
    EXPECT_FLOAT_EQ(kpt_n[1], 160.0f);
    // One coordinate of 3.0 or more leaves every box unscaled.
    const auto [box_big, unused] = run(6.0f, 1.0f);
    (void)unused;
    // The centre is 0.5 * 6 = 3.0 and the width 0.2 * 6 = 1.2, so xmax is 3.0 + 0.6 = 3.6 and is
    // not multiplied by 640.
    EXPECT_FLOAT_EQ(box_big.xmax, 3.6f);
}

TEST(PoseYoloV8Split, KeypointPlacementByBoxKind)
{
    // Keypoint (0, 0) in cell (3, 5) of the stride-8 head.
    for (const bool decoded : {true, false}) {
        Split split(decoded);
        // Cells are numbered row by row; stride 8 gives 640 / 8 = 80 columns, so column 3 of row 5
        // is cell 403.
        const uint64_t cell = 5 * 80 + 3;
        split.hit(0, cell);
        Configured c(poseDocument(1, splitPost(decoded)));
        KZ::BasicTensorVector frame = split.frame(true);
        decode(c.pose, frame);
        ASSERT_EQ(c.pose.posesGet().size(), 1u);
        const std::vector<float>& point = c.pose.posesGet()[0].landmarks[0];
        // With decoded boxes a coordinate is (value + cell + 0.5) * stride, here (0 + 3 + 0.5) * 8
        // = 28. Otherwise it is (2 * value + cell) * stride, here 3 * 8 = 24.
        EXPECT_FLOAT_EQ(point[0], decoded ? 28.0f : 24.0f);
        EXPECT_FLOAT_EQ(point[1], decoded ? 44.0f : 40.0f);
        EXPECT_FLOAT_EQ(point[2], 0.5f);  // logistic of a stored 0
        EXPECT_FLOAT_EQ(c.pose.posesGet()[0].landmarkScores[0], 0.5f);
    }
}

TEST(PoseYoloV8Split, SevenOutputsReadTheHeadsRowsOneAfterTheOther)
{
    Split split(false);
    split.hit(1, 10);
    split.value(1, 10, 0, 0) = 1.0f;
    split.value(1, 10, 0, 1) = 2.0f;
    split.value(1, 10, 0, 2) = -1.0f;
    Configured c(poseDocument(1, splitPost(false)));
    // The keypoints come first and the boxes and classes of the heads are mixed, so the outputs
    // must be paired by their shapes. The rows inside the keypoint output still run from head 0 to
    // head 2.
    KZ::BasicTensorVector frame = split.frame(true, {6, 3, 1, 4, 0, 5, 2});
    decode(c.pose, frame);
    ASSERT_EQ(c.pose.posesGet().size(), 1u);
    // Row 6400 + 10 = 6410; cell 10 of the 40-wide stride-16 grid is (10, 0).
    const std::vector<float>& point = c.pose.posesGet()[0].landmarks[0];
    // x is (2 + 10) * 16 = 192 and y is (4 + 0) * 16 = 64; the confidence is the logistic of -1,
    // about 0.269.
    EXPECT_FLOAT_EQ(point[0], (2 * 1.0f + 10) * 16);
    EXPECT_FLOAT_EQ(point[1], (2 * 2.0f + 0) * 16);
    EXPECT_NEAR(point[2], 1.0 / (1.0 + std::exp(1.0)), 1e-6);
}

TEST(PoseYoloV8Split, NineOutputsInAnyOrderMatchedBySize)
{
    // Two values per keypoint are x and y without a confidence, so a row has 17 * 2 = 34 values.
    // OutputShapePerLandmark below must say the same, or the keypoint outputs are not found by
    // shape.
    Split split(true, 2);
    split.hit(2, 7);
    split.hit(0, 0);
    split.value(2, 7, 16, 0) = 0.25f;
    split.value(2, 7, 16, 1) = -0.25f;
    Configured c(poseDocument(1, splitPost(true, {{"OutputShapePerLandmark", 2}})));
    KZ::BasicTensorVector frame = split.frame(false, {8, 2, 5, 7, 0, 3, 6, 1, 4});
    decode(c.pose, frame);
    ASSERT_EQ(c.pose.posesGet().size(), 2u);
    const pose::PoseYoloV8& record = c.pose.posesGet()[1];  // head 2 comes last
    // Cell 7 of the 20-wide stride-32 grid is column 7, row 0, so x is 7.75 * 32 = 248 and y is
    // 0.25 * 32 = 8.
    EXPECT_EQ(record.landmarks[16], (std::vector<float>{(0.25f + 7 + 0.5f) * 32, (-0.25f + 0 + 0.5f) * 32}));
    // With no confidence to read, the keypoint score is the fixed value 2.0 rather than a
    // logistic.
    EXPECT_FLOAT_EQ(record.landmarkScores[16], 2.0f);  // V = 2
    EXPECT_FLOAT_EQ(c.pose.posesGet()[0].landmarkScores[0], 2.0f);
}

TEST(PoseYoloV8Split, ShapeRulesAndPassedThroughChecks)
{
    // 51 classes make class outputs as wide as the 17 * 3 keypoint values, so shapes cannot tell
    // them apart and ids are required. An adjustment of 1 makes the search look for class outputs
    // of 1 + 1 = 2 channels, and 16 landmarks for keypoint rows of 48 values; the outputs here
    // have neither.
    const struct {
        const char* name;
        json post;
        int outputs;  // 7, 8 or 9
        KZ::KZErrorID id;
        const char* text;
    } cases[] = {
        {"class count equal to K x V", {{"OutputNumClasses", 51}}, 7, KZ::ERR_EXECUTION_FAILED,
         "PostProcessorInputs must be specified when OutputNumClasses = 51"},
        {"eight outputs", json::object(), 8, KZ::ERR_EXECUTION_FAILED,
         "Condition 'input.size() == 7 || input.size() == 9 is true' is not met"},
        {"eight ids", {{"PostProcessorInputs", {0, 1, 2, 3, 4, 5, 6, 7}}}, 7, KZ::ERR_EXECUTION_FAILED,
         "Condition 'm_PostProcessorInputs.size() == 7 || m_PostProcessorInputs.size() == 9 is true' is not met"},
        {"class-id adjustment", {{"OutputClassIDAdjustment", 1}}, 7, KZ::ERR_INCORRECT_VALUE,
         "Mismatch in the number of box/prob tensors!"},
        {"keypoint ids naming nothing", {{"PostProcessorInputs", {0, 2, 4, 1, 3, 5, 60}}}, 7, KZ::ERR_INCORRECT_VALUE,
         "for keypoints (entries 7 on)"},
        {"no keypoint shape", {{"OutputNumLandmarks", 16}}, 7, KZ::ERR_INCORRECT_VALUE,
         "No output tensor found for keypoints"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Split split(false);
        split.hit(0, 0);
        json post = splitPost(false);
        post.update(c.post);
        const int classes = post.value("OutputNumClasses", 1);
        // Configuring stays outside the expected error: these settings are accepted and refused
        // only once the outputs are decoded.
        Configured configured(poseDocument(classes, post));
        KZ::BasicTensorVector frame = split.frame(c.outputs != 9);
        if (c.outputs == 8) {
            // An eighth output fits neither layout, which are six box and class outputs plus one
            // or plus three for keypoints.
            frame.push_back(kztest::tensorOf<float>(40, "extra", {1, 1, 1}, {}));
        }
        kztest::expectKZError([&] { decode(configured.pose, frame); }, c.id, c.text);
    }
    // With a class-id adjustment the class outputs found by OutputNumClasses
    // + adjustment channels fail the decoder's own class check.
    Split split(false);
    split.hit(0, 0);
    KZ::BasicTensorVector frame = split.frame(true);
    for (KZ::BasicTensor& tensor : frame) {
        if (tensor.m_name == "cls") {
            // Two channels equal one class plus the adjustment, so the search succeeds and the
            // later check is reached. The id and cell count stay as they were.
            tensor = kztest::tensorOf<float>(tensor.m_id, "cls", {1, tensor.m_shape[1], 2}, {});
        }
    }
    Configured adjusted(poseDocument(1, splitPost(false, {{"OutputClassIDAdjustment", 1}})));
    kztest::expectKZError([&] { decode(adjusted.pose, frame); }, KZ::ERR_EXECUTION_FAILED,
                          "input_prob->shape()[ 2 ] == total_num_classes");
}

TEST(PoseYoloV8Split, RefusesKeypointOutputsThatCannotBeRead)
{
    {
        Split split(false);
        // Cell 399 is the last of head 2. Heads 0 and 1 need 6400 + 1600 = 8000 rows, exactly what
        // is there, so the shortage shows at head 2: 8000 * 51 = 408000 values against 8400 * 51 =
        // 428400.
        split.hit(2, 399);
        KZ::BasicTensorVector frame = split.frame(true);
        frame[6] = kztest::tensorOf<float>(6, "kpt", {1, 8000, 51}, {});
        Configured c(poseDocument(1, splitPost(false)));
        kztest::expectKZError([&] { decode(c.pose, frame); }, KZ::ERR_INCONSISTENT_DATA,
                              "keypoint output 'kpt' (id 6) holds 408000 values, but head 2 reads 8400 rows of 51");
    }
    {
        Split split(false);
        split.hit(0, 0);
        KZ::BasicTensorVector frame = split.frame(false);
        // The hit is in head 0, yet the output of head 1 is refused: the keypoint outputs must
        // share one element type, even where a head has no candidate.
        frame[7] = kztest::tensorOf<uint8_t>(7, "kpt", {1, 1600, 51}, {});
        Configured c(poseDocument(1, splitPost(false)));
        kztest::expectKZError([&] { decode(c.pose, frame); }, KZ::ERR_INCONSISTENT_DATA,
                              "has element type KZ_UINT8, while keypoint output 'kpt' (id 6) has KZ_FLT");
    }
    {
        // Ids pick an output of shorter rows than the 51 values read per cell.
        Split split(false);
        split.hit(0, 0);
        KZ::BasicTensorVector frame = split.frame(true);
        frame[6] = kztest::tensorOf<float>(6, "kpt", {1, kAnchors, 50}, {});
        // The list names boxes, then classes, then keypoints. Without it the search by shape would
        // want rows of 51 values and pass over this output, so the row length check would not be
        // reached.
        Configured c(poseDocument(1, splitPost(false, {{"PostProcessorInputs", {0, 2, 4, 1, 3, 5, 6}}})));
        kztest::expectKZError([&] { decode(c.pose, frame); }, KZ::ERR_INCONSISTENT_DATA,
                              "has rows of 50 values, but 51 keypoint values are read from each");
    }
    {
        Split split(false);
        split.hit(0, 0);
        KZ::BasicTensorVector frame = split.frame(true);
        Configured c(poseDocument(1, splitPost(false), 0));  // no model input: stride 0
        kztest::expectKZError([&] { decode(c.pose, frame); }, KZ::ERR_INCONSISTENT_DATA, "which give no grid");
    }
}

TEST(PoseYoloV8, RefusalsBeforeDecoding)
{
    // 56 channels fit one class and 17 keypoints, while 16 keypoints need 5 + 16 * 3 = 53. The
    // huge count is 2^63 - 1; three times that does not fit in 64 bits, so it must be refused as a
    // value instead of being compared with the channels.
    const struct {
        const char* name;
        json post;
        int change;  // 0: channels of another K; 1: flat tensor; 2: int8 output
        KZ::KZErrorID id;
        const char* text;
    } cases[] = {
        {"channel count", {{"OutputNumLandmarks", 16}}, 0, KZ::ERR_EXECUTION_FAILED,
         "Condition 'input_tensor->shape()[ 1 ] == kpt_start_idx + m_num_landmarks * m_output_shape_per_landmark' is "
         "not met: input_tensor->shape()[ 1 ] is 56, kpt_start_idx + m_num_landmarks * m_output_shape_per_landmark "
         "is 53"},
        {"one value per keypoint", {{"OutputShapePerLandmark", 1}}, 0, KZ::ERR_INCORRECT_VALUE,
         "OutputShapePerLandmark is 1, but every keypoint needs at least its x and y"},
        {"one dimension", json::object(), 1, KZ::ERR_INCONSISTENT_DATA, "but three dimensions are needed"},
        {"int8 output", json::object(), 2, KZ::ERR_NOT_SUPPORTED, "Unsupported data type"},
        {"huge keypoint count", {{"OutputNumLandmarks", 9223372036854775807ull}}, 0, KZ::ERR_INCORRECT_VALUE,
         "is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Creation is outside the expected error, so all of these refusals must come from forward.
        const auto postprocessor = KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(poseDocument(1, c.post)));
        Concatenated out(56, 20);
        out.set(4, 3, 0.9f);
        KZ::BasicTensorVector frame = out.frame();
        if (c.change == 1) {
            frame[0] = kztest::tensorOf<float>(0, "flat", {56 * 20}, {});
        } else if (c.change == 2) {
            frame[0] = KZ::BasicTensor(0, "int8", {1, 56, 20}, KZ_INT8);
        }
        kztest::expectKZError([&] { postprocessor->forward(frame); }, c.id, c.text);
    }
    Configured negative(poseDocument(1, {{"MaxDetections", -1}}));
    Concatenated out(56, 20);
    out.set(4, 3, 0.9f);
    KZ::BasicTensorVector frame = out.frame();
    kztest::expectKZError([&] { negative.pose.forward(frame); }, KZ::ERR_INCORRECT_VALUE, "must not be negative");
    // Connections has to be an object from keypoint index to a list, such as {"5": [6, 11]}. An
    // array is refused while configuring, before there is any tensor.
    kztest::expectKZError([&] { Configured(poseDocument(1, {{"Connections", {1, 2}}})); }, KZ::ERR_INCORRECT_PARAMETER,
                          "parameter 'Connections' in section 'POST_PROCESS[ 0 ]' holds a value of the wrong kind");
}

// Two anchors per class pair: the results of forward.
json forwardOf(const Concatenated& out, const json& post, int classes)
{
    // Builds a new postprocessor for each call, so no candidates carry over between runs.
    const auto postprocessor = KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(poseDocument(classes, post)));
    KZ::BasicTensorVector frame = out.frame();
    return postprocessor->forward(frame);
}

TEST(PoseYoloV8Forward, PerClassSuppressionAndRawClassColumn)
{
    // 4 box channels, 2 classes and 51 keypoint values. Anchors 4 and 5 stay at zero and are no
    // candidates.
    Concatenated out(4 + 2 + 51, 6);
    out.box(0, 100, 100, 50, 50);
    out.set(4, 0, 0.9f);
    // The two boxes share 48 * 49 = 2352 of 5000 - 2352 = 2648 square pixels, an overlap ratio of
    // about 0.89.
    out.box(1, 102, 101, 50, 50);  // overlaps anchor 0 in the same class: suppressed
    out.set(4, 1, 0.8f);
    out.box(2, 400, 400, 50, 50);
    out.set(4, 2, 0.7f);
    out.box(3, 402, 401, 50, 50);  // overlaps anchor 2 in the other class: kept
    out.set(5, 3, 0.6f);
    const json result = forwardOf(out, {{"OutputClassIDAdjustment", 1}}, 2);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0]["category_id"], 0);
    // Compared with the float 0.9f widened to double, so the score must reach the JSON without
    // rounding to a decimal.
    EXPECT_DOUBLE_EQ(result[0]["score"].get<double>(), 0.9f);
    EXPECT_EQ(result[1]["category_id"], 0);
    EXPECT_EQ(result[2]["category_id"], 1);  // the raw column, not adjusted
    EXPECT_EQ(result[2]["label"], "1");
    EXPECT_DOUBLE_EQ(result[2]["score"].get<double>(), 0.6f);
    EXPECT_EQ(result[2]["bbox"], json({377.0, 376.0, 427.0, 426.0}));
    EXPECT_DOUBLE_EQ(result[0]["landmarks"][0]["score"].get<double>(), 0.0);

    const json none = forwardOf(Concatenated(57, 6), json::object(), 2);
    // Checked apart from empty(), which is also true for a null JSON value.
    EXPECT_TRUE(none.is_array());
    EXPECT_TRUE(none.empty());
}

TEST(PoseYoloV8Forward, ClampsBoxesAndKeypointXYOnly)
{
    const uint64_t V = 4;
    Concatenated out(4 + 1 + 17 * V, 2);
    out.set(4, 1, 0.9f);
    out.box(1, 320, 352.5f, 660, 695);  // xmin -10, ymin 5, xmax 650, ymax 700
    // Keypoint 2 starts at channel 5 + 2 * 4 = 13. Its x and y leave the 640 pixel input on
    // opposite sides, while its third and fourth values must come through unchanged although they
    // are negative.
    out.set(5 + 2 * V, 1, -3.0f);
    out.set(6 + 2 * V, 1, 700.5f);
    out.set(7 + 2 * V, 1, -0.75f);
    out.set(8 + 2 * V, 1, -12.0f);
    const json result = forwardOf(out, {{"OutputShapePerLandmark", V}, {"Connections", {{"5", {6, 11}}}}}, 1);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["bbox"], json({0.0, 5.0, 640.0, 640.0}));
    const json& keypoint = result[0]["landmarks"][2];
    EXPECT_EQ(keypoint["landmark"], json({0.0, 640.0, -0.75, -12.0}));
    // The score is the third value, also when a keypoint has four.
    EXPECT_DOUBLE_EQ(keypoint["score"].get<double>(), -0.75);
    EXPECT_EQ(keypoint["category_id"], 2);
    EXPECT_FALSE(keypoint.contains("label"));
    EXPECT_EQ(result[0]["landmarks"][5]["connect"], json({6, 11}));
    // A link is reported just at the keypoint that names it: 5 lists 6, but 6 gets no link back
    // and has an empty array.
    EXPECT_EQ(result[0]["landmarks"][6]["connect"], json::array());
}

// A NaN or an infinity in a candidate's box, class score or any keypoint
// value skips that candidate; the other candidates are reported.
struct PoseNonFiniteCase {
    const char* name;
    uint64_t channel;  // of the concatenated layout: 0..3 box, 4 class, 5.. keypoint values
    float value;
};

class PoseYoloV8NonFinite : public ::testing::TestWithParam<PoseNonFiniteCase> {};

TEST_P(PoseYoloV8NonFinite, ConcatenatedCandidateIsSkipped)
{
    Concatenated out(56, 2);
    out.box(0, 100, 100, 50, 50);
    out.set(4, 0, 0.9f);
    // The boxes lie far apart, so suppression cannot be the reason when the second candidate is
    // absent.
    out.box(1, 400, 400, 50, 50);
    out.set(4, 1, 0.8f);
    out.set(GetParam().channel, 1, GetParam().value);
    const json result = forwardOf(out, json::object(), 1);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["bbox"], json({75.0, 75.0, 125.0, 125.0}));
    EXPECT_DOUBLE_EQ(result[0]["score"].get<double>(), 0.9f);
}

TEST_P(PoseYoloV8NonFinite, SplitCandidateWithANonFiniteKeypointIsSkipped)
{
    if (GetParam().channel < 5) {
        GTEST_SKIP() << "box and class values of the split layout are those of the detector";
    }
    const uint64_t kept_cell = 5 * 80 + 3;
    const uint64_t spoiled_cell = 40 * 80 + 40;
    Split split(true);
    split.hit(0, kept_cell);
    split.hit(0, spoiled_cell);
    // Turns the concatenated channel into keypoint and value: channel 9 gives index 4, so keypoint
    // 4 / 3 = 1 and value 4 % 3 = 1, its y.
    const uint64_t value_index = GetParam().channel - 5;
    split.value(0, spoiled_cell, value_index / 3, value_index % 3) = GetParam().value;
    Configured c(poseDocument(1, splitPost(true)));
    KZ::BasicTensorVector frame = split.frame(true);
    const json result = c.pose.forward(frame);
    ASSERT_EQ(result.size(), 1u);
    // A skipped candidate must leave no pose behind, since poses are matched to boxes by index and
    // a leftover would shift the later ones.
    ASSERT_EQ(c.pose.posesGet().size(), 1u);
    // The kept pose is the one of the kept cell: keypoint 0 lies at its centre.
    EXPECT_EQ(result[0]["landmarks"][0]["landmark"][0].get<double>(), 28.0);
    // Cell 403 is column 3, row 5, so its centre is at 3.5 * 8 = 28 and 5.5 * 8 = 44.
    EXPECT_EQ(result[0]["landmarks"][0]["landmark"][1].get<double>(), 44.0);
}

// The last argument turns each name into part of a test name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    PoseYoloV8, PoseYoloV8NonFinite,
    ::testing::Values(PoseNonFiniteCase{"NanBoxCentre", 0, std::numeric_limits<float>::quiet_NaN()},
                      PoseNonFiniteCase{"InfiniteBoxWidth", 2, std::numeric_limits<float>::infinity()},
                      PoseNonFiniteCase{"InfiniteClassScore", 4, std::numeric_limits<float>::infinity()},
                      PoseNonFiniteCase{"NanKeypointX", 5, std::numeric_limits<float>::quiet_NaN()},
                      PoseNonFiniteCase{"InfiniteKeypointY", 6 + 3, std::numeric_limits<float>::infinity()},
                      PoseNonFiniteCase{"MinusInfiniteKeypointY", 6, -std::numeric_limits<float>::infinity()},
                      PoseNonFiniteCase{"NanKeypointScore", 7, std::numeric_limits<float>::quiet_NaN()}),
    [](const ::testing::TestParamInfo<PoseNonFiniteCase>& info) { return std::string(info.param.name); });

TEST(PoseYoloV8Forward, KeypointLabelsOnlyWithExactlyKNames)
{
    Concatenated out(56, 2);
    out.set(4, 0, 0.9f);
    std::vector<std::string> names;
    for (int k = 0; k < 17; ++k) {
        names.push_back("kp" + std::to_string(k));
    }
    const json labelled = forwardOf(out, {{"LandmarkLabels", names}}, 1);
    ASSERT_EQ(labelled[0]["landmarks"].size(), 17u);
    EXPECT_EQ(labelled[0]["landmarks"][16]["label"], "kp16");
    // One name too few removes the label from all 17 keypoints, not just from the last.
    names.pop_back();
    const json unlabelled = forwardOf(out, {{"LandmarkLabels", names}}, 1);
    for (const json& keypoint : unlabelled[0]["landmarks"]) {
        EXPECT_FALSE(keypoint.contains("label"));
    }
    // Without keypoints the layout shrinks to 4 + 1 = 5 channels; the person is still reported,
    // with landmarks present as an empty array.
    Concatenated bare(5, 2);
    bare.set(4, 1, 0.9f);
    const json no_keypoints = forwardOf(bare, {{"OutputNumLandmarks", 0}}, 1);
    ASSERT_EQ(no_keypoints.size(), 1u);
    EXPECT_EQ(no_keypoints[0]["landmarks"], json::array());
}

}  // namespace
