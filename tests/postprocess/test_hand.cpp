/*
 * Runs the hand landmark postprocessor, made through the factory, on hand-built output tensors and
 * checks the JSON it returns. HandOutputs holds plausible values, its frame() turns them into four
 * tensors, and a test alters either the values before that call or the tensors after it. The
 * detector then finds its tensors by id, compares presence with the threshold, and reports 21
 * keypoints or an empty array. forward() also empties the caller's tensor list, so every run needs
 * a fresh frame.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_hand_detection.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;

// The position in this list gives a tensor its role, and the id links it to the tensor, so the
// order here matters while the order of the frame does not.
const json kInputIds = {10, 11, 12, 13};  // frame coordinates, presence, handedness, world coordinates

std::unique_ptr<KZ::Postprocess> handDetector(const json& post = {{"PostProcessorInputs", kInputIds}})
{
    const json document = kztest::detectionDocument("HandDetection", 224, 224, 1, post);
    return KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(document));
}

// Holds 63 coordinates, which are 21 keypoints of x, y and z. The presence of 0.95 is high enough
// to be reported when a test sets no threshold.
struct HandOutputs {
    std::vector<float> frame_coords = std::vector<float>(63, 10.0f);
    std::vector<float> world_coords = std::vector<float>(63, -0.5f);
    float presence = 0.95f;
    float handedness = 0.25f;

    // The four outputs, listed in an order other than the ids'.
    KZ::BasicTensorVector frame() const
    {
        // Tests replace tensors by index, so this order must stay: 0 world, 1 presence, 2 frame
        // coordinates, 3 handedness.
        KZ::BasicTensorVector tensors;
        tensors.push_back(kztest::tensorOf<float>(13, "world", {1, world_coords.size()}, world_coords));
        tensors.push_back(kztest::tensorOf<float>(11, "presence", {1, 1}, {presence}));
        tensors.push_back(kztest::tensorOf<float>(10, "coords", {1, frame_coords.size()}, frame_coords));
        tensors.push_back(kztest::tensorOf<float>(12, "handedness", {1, 1}, {handedness}));
        return tensors;
    }
};

TEST(Hand, PresenceMustExceedTheThresholdInFloat32)
{
    // The pair 0.3f and 0.3 shows why the type matters: as a double, 0.3f is about 0.300000012 and
    // would exceed 0.3, but with the threshold narrowed to float the two are equal and no hand is
    // found.
    const struct {
        float presence;
        double threshold;
        bool found;
    } cases[] = {
        {0.95f, 0.3, true}, {0.3f, 0.3, false}, {0.5f, 0.5, false}, {0.5000001f, 0.5, true},
        {0.25f, 0.25, false}, {0.2f, 0.3, false},
    };
    for (const auto& c : cases) {
        HandOutputs outputs;
        outputs.presence = c.presence;
        KZ::BasicTensorVector frame = outputs.frame();
        const json result =
            handDetector({{"PostProcessorInputs", kInputIds}, {"OutputConfThreshold", c.threshold}})->forward(frame);
        EXPECT_EQ(result.size(), c.found ? 1u : 0u) << c.presence << " " << c.threshold;
        // The list is emptied even when the presence is too low to report a hand.
        EXPECT_TRUE(frame.empty());
    }
}

TEST(Hand, KeypointsCarryNamesNeighboursAndClampedFrameCoordinates)
{
    HandOutputs outputs;
    // Value i sits at index i, so keypoint k holds 3k, 3k+1 and 3k+2. Dividing by 8 is exact in
    // binary, which lets the dump below be compared as text.
    for (size_t i = 0; i < 63; ++i) {
        outputs.frame_coords[i] = static_cast<float>(i);
        outputs.world_coords[i] = -static_cast<float>(i) / 8;
    }
    outputs.frame_coords[0] = -4.2f;    // keypoint 0: x below 0
    outputs.frame_coords[1] = 300.0f;   // y beyond the height
    outputs.frame_coords[2] = -7.5f;    // z is never clamped
    outputs.world_coords[0] = -400.0f;  // world coordinates are never clamped
    outputs.frame_coords[60] = 224.5f;  // keypoint 20: x beyond the width
    KZ::BasicTensorVector frame = outputs.frame();
    const json result = handDetector()->forward(frame);
    ASSERT_EQ(result.size(), 1u);
    const json& found = result[0];
    // The score is the float widened to double, which differs from the double literal 0.95.
    EXPECT_EQ(found["score"].get<double>(), static_cast<double>(0.95f));
    EXPECT_EQ(found["handedness"].get<double>(), 0.25);
    const json& landmarks = found["landmarks"];
    ASSERT_EQ(landmarks.size(), 21u);
    // Comparing the text also fixes the key order and the float form of the numbers. Here x goes
    // from -4.2 to 0.0 and y from 300 to 224.0.
    EXPECT_EQ(landmarks[0].dump(),
              R"({"category_id":0,"connect":[1,5,9,13,17],"label":"Wrist","landmark":[0.0,224.0,-7.5],)"
              R"("world_landmark":[-400.0,-0.125,-0.25]})");
    EXPECT_EQ(landmarks[20]["landmark"], json({224.0, 61.0, 62.0}));

    const struct {
        size_t id;
        const char* name;
        std::vector<int> connect;
    } keypoints[] = {
        {1, "ThumbCMC", {2, 0}},          {4, "ThumbTip", {3}},         {5, "IndexFingerMCP", {6, 0}},
        {7, "IndexFingerDIP", {8, 6}},    {8, "IndexFingerTip", {7}},   {9, "MiddleFingerMCP", {10, 0}},
        {12, "MiddleFingerTip", {11}},    {13, "RingFingerMCP", {14, 0}}, {16, "RingFingerTip", {15}},
        {17, "PinkyFingerMCP", {18, 0}},  {19, "PinkyFingerDIP", {20, 18}}, {20, "PinkyFingerTip", {19}},
    };
    for (const auto& k : keypoints) {
        EXPECT_EQ(landmarks[k.id]["label"], k.name);
        EXPECT_EQ(landmarks[k.id]["category_id"], k.id);
        EXPECT_EQ(landmarks[k.id]["connect"], json(k.connect)) << k.name;
        // The depth shows that the right triple was read: keypoint 4 must hold 3 * 4 + 2 = 14.
        EXPECT_EQ(landmarks[k.id]["landmark"][2].get<double>(), static_cast<double>(3 * k.id + 2));
    }
    // Both pairs run from the higher id to the lower: thumb base to wrist, and little finger tip
    // to the joint before it.
    EXPECT_EQ(hand::s_EdgeList[20], std::make_pair(1, 0));
    EXPECT_EQ(hand::s_EdgeList[39], std::make_pair(20, 19));
}

TEST(Hand, ConvertsInt32AndUint8Outputs)
{
    HandOutputs outputs;
    KZ::BasicTensorVector frame = outputs.frame();
    // 240 / 256 is exactly 0.9375, so the score can be compared without a tolerance.
    frame[1] = kztest::tensorOf<uint8_t>(11, "presence", {1}, {240}, 1.0 / 256, 0);
    // (10 - 20) * 0.5 = -5, which shows that the handedness is not limited to 0..1.
    frame[3] = kztest::tensorOf<uint8_t>(12, "handedness", {1}, {10}, 0.5, 20);
    std::vector<int32_t> coords(63, 5);
    coords[0] = -3;
    frame[2] = kztest::tensorOf<int32_t>(10, "coords", {63}, coords);
    const json result = handDetector()->forward(frame);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["score"].get<double>(), 0.9375);
    EXPECT_EQ(result[0]["handedness"].get<double>(), -5.0);
    EXPECT_EQ(result[0]["landmarks"][0]["landmark"], json({0.0, 5.0, 5.0}));
    EXPECT_EQ(result[0]["landmarks"][1]["landmark"], json({5.0, 5.0, 5.0}));
}

TEST(Hand, BadOutputsRaiseAndTheListIsEmptiedOnceRead)
{
    const struct {
        const char* what;
        std::function<void(KZ::BasicTensorVector&)> change;
        json post;
        KZ::KZErrorID id;
        std::string text;
        // False for the two count checks, which fail before the tensors are taken; true once
        // reading has begun.
        bool emptied;
    } cases[] = {
        {"three tensors", [](auto& f) { f.pop_back(); }, {{"PostProcessorInputs", kInputIds}},
         KZ::ERR_EXECUTION_FAILED, "input.size() == 4", false},
        {"no input ids", [](auto&) {}, json::object(), KZ::ERR_EXECUTION_FAILED, "m_PostProcessorInputs.size() == 4",
         false},
        {"unmatched id", [](auto& f) { f[2].m_id = 99; }, {{"PostProcessorInputs", kInputIds}},
         KZ::ERR_EXECUTION_FAILED, "frame_coords.empty()", true},
        {"empty presence", [](auto& f) { f[1] = kztest::tensorOf<float>(11, "p", {0}, {}); },
         {{"PostProcessorInputs", kInputIds}}, KZ::ERR_EXECUTION_FAILED, "input_score.empty()", true},
        {"short coordinates", [](auto& f) { f[2] = kztest::tensorOf<float>(10, "c", {62}, {}); },
         {{"PostProcessorInputs", kInputIds}}, KZ::ERR_EXECUTION_FAILED, "coordinates.size() >= kCoordinateCount",
         true},
        {"short world coordinates", [](auto& f) { f[0] = kztest::tensorOf<float>(13, "w", {3}, {}); },
         {{"PostProcessorInputs", kInputIds}}, KZ::ERR_EXECUTION_FAILED, "the world coordinates need 3 values",
         true},
        {"int16 output", [](auto& f) { f[3] = kztest::tensorOf<int16_t>(12, "h", {1}, {1}); },
         {{"PostProcessorInputs", kInputIds}}, KZ::ERR_NOT_SUPPORTED,
         "Hand landmark post processor: the output tensor #12 type int16 is not supported", true},
        {"uint8 per axis",
         [](auto& f) {
             // Two values with a scale entry each along axis 0 form the per-axis layout that is
             // refused.
             f[1] = kztest::tensorOf<uint8_t>(11, "p", {2}, {1, 2});
             f[1].m_quant_params.m_axis = 0;
             f[1].m_quant_params.m_scales = {{1.0, 0}, {2.0, 0}};
         },
         {{"PostProcessorInputs", kInputIds}}, KZ::ERR_EXECUTION_FAILED, "Per axis quantization is not supported",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KZ::BasicTensorVector frame = HandOutputs().frame();
        c.change(frame);
        // Built outside the checked call, so the error has to come from forward(); even a document
        // without input ids must construct.
        const auto detector = handDetector(c.post);
        kztest::expectKZError([&] { detector->forward(frame); }, c.id, c.text);
        EXPECT_EQ(frame.empty(), c.emptied);
    }
}

}  // namespace
