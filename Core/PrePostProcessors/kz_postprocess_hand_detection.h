#pragma once
// Hand landmarks ("HandDetection"): turns the four outputs of a single-hand
// landmark model into at most one hand with 21 named keypoints.
//
// PostProcessorInputs names the outputs by tensor id, in this order: frame
// coordinates (21 x (x, y, z) in model-input pixels), presence score,
// handedness score, world coordinates (21 x (x, y, z)). Each output is
// float32, int32 or uint8 with per-tensor quantisation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_base.h"

namespace hand {

constexpr size_t kKeypointCount = 21;
constexpr size_t kCoordinateCount = 3 * kKeypointCount;

// One hand: 128 float32 values in this order.
struct Hand {
    std::array<float, kCoordinateCount> frame_coordinates{};  // keypoint k's x, y, z at 3k .. 3k + 2
    std::array<float, kCoordinateCount> world_coordinates{};
    float presence = 0.0f;
    float handedness = 0.0f;  // the model's right-hand score
};

// Keypoint names by keypoint id.
extern const std::array<const char*, kKeypointCount> s_KeypointNames;

// The 20 skeleton edges (from id, to id), then the same 20 reversed.
extern const std::array<std::pair<int32_t, int32_t>, 40> s_EdgeList;

// The values of an output as float32: int32 converted, uint8 dequantised with
// its single quantisation pair, float32 copied. Raises for any other type and
// for a uint8 tensor quantised per axis.
std::vector<float> tensorDequantize(const KZ::BasicTensor& tensor);

// Copies the first 63 values of each list into the hand's coordinate blocks;
// raises when either list holds fewer.
void acquireHandCoordinates(const std::vector<float>& frame_coords, const std::vector<float>& world_coords,
                            Hand& result);

// [{"handedness", "landmarks": [{"category_id", "connect", "label",
// "landmark" (x clamped to [0, width], y to [0, height]), "world_landmark"}
// x 21], "score"}, ...].
KZ::json resultsStringPrepare(const std::vector<Hand>& hands, int32_t width, int32_t height);

}  // namespace hand

namespace KZ {

class HandDetectionPostprocess : public Postprocess {
public:
    // Consumes the tensors: every tensor is released once read and the list
    // is empty afterwards (also when an output fails to convert). Returns one
    // hand when the presence score exceeds OutputConfThreshold (compared in
    // float32) and none of the hand's scores and coordinates is a NaN or an
    // infinity, else an empty array.
    json forward(BasicTensorVector& tensors) override;
};

}  // namespace KZ
