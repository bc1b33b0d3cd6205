/*
 * Tests the BodyPix post-processing: a pose decoder and a segmentation step that share one frame
 * of six tensors. The frame holds one synthetic person whose keypoints are known, quantised
 * segment values and float part logits, so the poses, dequantised segments and per-pixel softmax
 * can each be recomputed independently. Most tests run the combined post-processor from the
 * factory; the last one drives the segmentation class alone to reach its own refusals. Forward
 * takes over the tensors when it succeeds, so each successful run needs a new frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_postprocess_pose_detection_bodypix.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/postprocess/pose_test_helpers.h"

namespace {

using KZ::json;

// Cells per side for a 257-pixel input at stride 8: (257 - 1) / 8 + 1 = 33.
constexpr uint64_t kGrid = 33;

std::unique_ptr<KZ::Postprocess> bodyPixMake(const json& post = json::object())
{
    json entry = {{"Stride", 8}};
    entry.update(post);
    return KZ::Postprocess::createPostprocess(
        KZ::ModelParamsReadAccess(kztest::detectionDocument("BodyPix", 257, 257, 1, entry)));
}

// Body-part logits that differ per pixel and part.
std::vector<float> partLogits()
{
    std::vector<float> logits(kGrid * kGrid * 24);
    for (size_t i = 0; i < logits.size(); ++i) {
        // Values stay within -6 and 6 and change from part to part, so a mix-up of pixels or
        // channels shows in the softmax.
        logits[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 6.0);
    }
    return logits;
}

// The six outputs: pose maps of one person, segments, parts and an unused one.
KZ::BasicTensorVector sixOutputs()
{
    kztest::PoseScene scene(kGrid, kGrid);
    // The person's top-left cell is row 4, column 5. The unit of 8 turns the mid offsets from grid
    // cells into input pixels, matching the document's Stride.
    scene.personAdd(4, 5, kztest::uniformLogits(5.0f), 8.0f);
    KZ::BasicTensorVector frame = scene.tensors(0, 1, 2);
    std::vector<uint8_t> segments(kGrid * kGrid);
    for (size_t i = 0; i < segments.size(); ++i) {
        // 7 and 256 share no factor, so any 256 consecutive pixels take every byte value once,
        // covering both signs after the zero point of 128 is subtracted.
        segments[i] = static_cast<uint8_t>(i * 7 % 256);
    }
    frame.push_back(kztest::tensorOf<uint8_t>(3, "float_segments", {1, kGrid, kGrid, 1}, segments, 0.05, 128));
    frame.push_back(kztest::tensorOf<float>(4, "float_part_heatmaps", {1, kGrid, kGrid, 24}, partLogits()));
    // Zero-filled; it is there because the post-processor insists on six inputs.
    frame.push_back(kztest::tensorOf<float>(5, "float_long_offsets", {1, kGrid, kGrid, 34}, {}));
    return frame;
}

std::vector<float> floatsOf(const json& serialised)
{
    const auto& bytes = serialised.at("data").get_binary();
    // Copied out rather than cast in place, since a byte buffer need not be aligned for float.
    // get_binary throws if the entry is not binary.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

TEST(BodyPix, PosesSegmentsAndPartProbabilitiesInAnyOrder)
{
    const auto postprocessor = bodyPixMake();
    KZ::BasicTensorVector frame = sixOutputs();
    // After both swaps the order is parts, long offsets, mid offsets, segments, heat map, short
    // offsets, so tensors taken by position would be the wrong ones.
    std::swap(frame[0], frame[4]);
    std::swap(frame[1], frame[5]);
    const json result = postprocessor->forward(frame);
    // A successful forward leaves the caller's frame empty.
    EXPECT_TRUE(frame.empty());
    ASSERT_TRUE(result.is_array());
    ASSERT_EQ(result.size(), 2u);
    ASSERT_EQ(result[0].size(), 1u);
    // Keypoint 0 lies at column 5 and the short offsets are zero, so its x is exactly 5 * 8 = 40.
    // Row 4 would give 32, so swapped axes would show.
    EXPECT_DOUBLE_EQ(result[0][0]["landmarks"][0]["landmark"][0].get<double>(), 5 * 8.0);

    const json& heatmaps = result[1].at("heatmaps");
    const json& bodyparts = result[1].at("bodyparts");
    EXPECT_EQ(heatmaps.at("name"), "heatmaps");
    // The segment map loses its batch and channel dimensions: [1, 33, 33, 1] becomes [33, 33].
    EXPECT_EQ(heatmaps.at("shape"), json({kGrid, kGrid}));
    EXPECT_EQ(heatmaps.at("type"), "KZ_FLT");
    EXPECT_EQ(bodyparts.at("shape"), json({kGrid, kGrid, 24}));
    EXPECT_EQ(bodyparts.at("id"), 0);
    // Segments: (q - 128) * 0.05, without sigmoid.
    const std::vector<float> segments = floatsOf(heatmaps);
    ASSERT_EQ(segments.size(), kGrid * kGrid);
    for (size_t i = 0; i < segments.size(); i += 97) {
        // Pixel 97 holds 679 % 256 = 167, hence (167 - 128) * 0.05 = 1.95. The cast to double
        // comes before the subtraction because an unsigned value below 128 would wrap.
        EXPECT_NEAR(segments[i], (static_cast<double>(i * 7 % 256) - 128) * 0.05, 1e-6) << i;
    }
    // Parts: per-pixel softmax over 24 channels.
    const std::vector<float> logits = partLogits();
    const std::vector<float> parts = floatsOf(bodyparts);
    ASSERT_EQ(parts.size(), logits.size());
    for (size_t pixel = 0; pixel < kGrid * kGrid; pixel += 13) {
        // Plain exponentials suffice here: with logits of at most 6 no term exceeds about 403, so
        // nothing overflows.
        double denominator = 0.0;
        for (size_t c = 0; c < 24; ++c) {
            denominator += std::exp(static_cast<double>(logits[pixel * 24 + c]));
        }
        double sum = 0.0;
        for (size_t c = 0; c < 24; ++c) {
            EXPECT_NEAR(parts[pixel * 24 + c], std::exp(static_cast<double>(logits[pixel * 24 + c])) / denominator, 1e-6);
            sum += parts[pixel * 24 + c];
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
}

TEST(BodyPix, EqualPartLogitsGiveOneTwentyFourth)
{
    KZ::BasicTensorVector frame = sixOutputs();
    // Index 4 is the part map in the order sixOutputs builds. Equal logits cancel, e^3.5 / (24 *
    // e^3.5) = 1 / 24, whatever their value.
    frame[4] = kztest::tensorOf<float>(4, "float_part_heatmaps", {1, kGrid, kGrid, 24},
                                       std::vector<float>(kGrid * kGrid * 24, 3.5f));
    const json result = bodyPixMake()->forward(frame);
    for (const float p : floatsOf(result[1]["bodyparts"])) {
        // ASSERT stops at the first wrong value instead of reporting up to 26136 of them.
        ASSERT_FLOAT_EQ(p, 1.0f / 24.0f);
    }
}

TEST(BodyPix, CountsAndNamesAreCheckedFirst)
{
    // One instance serves all the failing calls, so a refused frame must not leave it unable to
    // check the next one.
    const auto postprocessor = bodyPixMake();
    for (const size_t count : {5u, 7u}) {
        KZ::BasicTensorVector frame = sixOutputs();
        if (count == 5) {
            frame.pop_back();
        } else {
            frame.push_back(kztest::tensorOf<float>(9, "float_heatmaps", {1, kGrid, kGrid, 17}, {}));
        }
        kztest::expectKZError([&] { postprocessor->forward(frame); }, KZ::ERR_EXECUTION_FAILED,
                              "Condition 'input.size() == 6' is not met: input.size() is " + std::to_string(count));
        // A frame of the wrong size is refused before any tensor is taken, so the caller still
        // owns its data.
        ASSERT_EQ(frame.size(), count);
        EXPECT_NE(frame[0].m_data, nullptr);
    }
    KZ::BasicTensorVector renamed = sixOutputs();
    // The count is still six, so this gets past the size check and fails on the names instead.
    renamed[2].m_name = "float_displacements";
    kztest::expectKZError([&] { postprocessor->forward(renamed); }, KZ::ERR_EXECUTION_FAILED,
                          "number of expected tensors");
}

TEST(BodyPix, SegmentationRefusals)
{
    struct Case {
        const char* name;
        json ids;
        std::vector<uint64_t> segments_shape;
        std::vector<uint64_t> parts_shape;
        KZ::KZErrorID id;
        const char* text;
    };
    // Empty ids leave the choice of maps to their shapes; otherwise 10 names the segments and 11
    // the parts. The sizes in the messages follow from the grid: 33 * 33 = 1089 segment values,
    // 1089 * 24 = 26136 part values, and 1089 * 12 = 13068 for the short part map. The flat part
    // map has enough values but no rows and columns to read them by.
    const Case cases[] = {
        {"three-dimensional segments", json::array(), {1, kGrid, kGrid}, {1, kGrid, kGrid, 24}, KZ::ERR_EXECUTION_FAILED,
         "Condition 'ishape.size() == 4' is not met"},
        {"unknown channel count", json::array(), {1, kGrid, kGrid, 1}, {1, kGrid, kGrid, 20}, KZ::ERR_NOT_SUPPORTED,
         "DetectionPostprocess: input tensor is unknown"},
        {"body-part map chosen by id too short", {10, 11}, {1, kGrid, kGrid, 1}, {1, kGrid, kGrid, 12},
         KZ::ERR_INCONSISTENT_DATA, "the body-part map holds 13068 values, fewer than the 26136"},
        {"segment map chosen by id too short", {10, 11}, {1, 5, 5, 1}, {1, kGrid, kGrid, 24}, KZ::ERR_INCONSISTENT_DATA,
         "the segment map holds 25 values, fewer than the 1089"},
        {"body-part map chosen by id without a grid", {10, 11}, {1, kGrid, kGrid, 1}, {kGrid * kGrid * 24},
         KZ::ERR_INCONSISTENT_DATA, "needs the layout [1, H, W, 24]"},
        {"one id for two maps", {10}, {1, kGrid, kGrid, 1}, {1, kGrid, kGrid, 24}, KZ::ERR_INCORRECT_VALUE,
         "PostProcessorInputs names 1 tensors"},
        {"ids naming no map", {3, 4}, {1, kGrid, kGrid, 1}, {1, kGrid, kGrid, 24}, KZ::ERR_EXECUTION_FAILED,
         "Condition 'input_heatmap.empty() is false' is not met"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json entry = json::object();
        // The key is left out altogether for empty ids, so the post-processor runs as if none were
        // configured.
        if (!c.ids.empty()) {
            entry["PostProcessorInputs"] = c.ids;
        }
        KZ::BodyPixSegmentationPostprocess segmentation;
        // Outside the expected-error check: even a list with a single id must configure without
        // throwing, and the refusal comes from forward.
        segmentation.configure(KZ::ModelParamsReadAccess(kztest::detectionDocument("BodyPix", 257, 257, 1, entry)));
        KZ::BasicTensorVector frame;
        // Zero-filled maps are enough, as the refusals depend on ids and shapes and not on values.
        frame.push_back(kztest::tensorOf<float>(10, "float_segments", c.segments_shape, {}));
        frame.push_back(kztest::tensorOf<float>(11, "float_part_heatmaps", c.parts_shape, {}));
        kztest::expectKZError([&] { segmentation.forward(frame); }, c.id, c.text);
    }
    KZ::BodyPixSegmentationPostprocess segmentation;
    segmentation.configure(KZ::ModelParamsReadAccess(kztest::detectionDocument("BodyPix", 257, 257, 1)));
    KZ::BasicTensorVector int8_maps;
    // Both shapes are valid here, so the element type is the only reason left to refuse.
    int8_maps.emplace_back(10, "float_segments", KZ::BasicTensor::shape_t{1, kGrid, kGrid, 1}, KZ_INT8);
    int8_maps.emplace_back(11, "float_part_heatmaps", KZ::BasicTensor::shape_t{1, kGrid, kGrid, 24}, KZ_INT8);
    kztest::expectKZError([&] { segmentation.forward(int8_maps); }, KZ::ERR_NOT_SUPPORTED, "has element type KZ_INT8");
}

}  // namespace
