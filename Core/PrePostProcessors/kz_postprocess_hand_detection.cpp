/*
 * Turns four landmark model outputs into a JSON array holding one hand or none. The forward pass
 * takes over the tensors, matches each by id to its configured role, converts it to float32 and
 * releases it. Only when all four roles are filled, the values are finite and the presence score
 * passes the threshold is a Hand built. The JSON step then joins its coordinates with the constant
 * name and skeleton tables, which share one keypoint numbering from 0 to 20.
 */
#include "Core/PrePostProcessors/kz_postprocess_hand_detection.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_finite_candidates.h"
#include "Utilities/kz_assert.h"
#include "Utilities/kz_error_handling.h"

namespace hand {

// The position is the keypoint id: it selects the coordinates, is written as category_id and is
// what the skeleton edges refer to. Reordering the names alone would mislabel points.
const std::array<const char*, kKeypointCount> s_KeypointNames = {
    "Wrist",           "ThumbCMC",         "ThumbMCP",        "ThumbIP",         "ThumbTip",
    "IndexFingerMCP",  "IndexFingerPIP",   "IndexFingerDIP",  "IndexFingerTip",  "MiddleFingerMCP",
    "MiddleFingerPIP", "MiddleFingerDIP",  "MiddleFingerTip", "RingFingerMCP",   "RingFingerPIP",
    "RingFingerDIP",   "RingFingerTip",    "PinkyFingerMCP",  "PinkyFingerPIP",  "PinkyFingerDIP",
    "PinkyFingerTip",
};

namespace {

using Edge = std::pair<int32_t, int32_t>;
constexpr size_t kSkeletonEdgeCount = 20;

// Each finger is a chain of four edges starting at the wrist, id 0, so the 20 edges join all 21
// keypoints without a loop.
constexpr std::array<Edge, kSkeletonEdgeCount> kSkeleton = {{
    {0, 1}, {1, 2}, {2, 3}, {3, 4},         // thumb
    {0, 5}, {5, 6}, {6, 7}, {7, 8},         // index finger
    {0, 9}, {9, 10}, {10, 11}, {11, 12},    // middle finger
    {0, 13}, {13, 14}, {14, 15}, {15, 16},  // ring finger
    {0, 17}, {17, 18}, {18, 19}, {19, 20},  // little finger
}};

// Edge i keeps its place and its reverse goes to 20 + i: {3, 4} at index 3 also appears as {4, 3}
// at index 23.
constexpr std::array<Edge, 2 * kSkeletonEdgeCount> bothDirections(const std::array<Edge, kSkeletonEdgeCount>& edges)
{
    std::array<Edge, 2 * kSkeletonEdgeCount> result{};
    for (size_t i = 0; i < kSkeletonEdgeCount; ++i) {
        result[i] = edges[i];
        result[kSkeletonEdgeCount + i] = {edges[i].second, edges[i].first};
    }
    return result;
}

// Per keypoint, the to-ids of its edges in edge-list order.
std::array<std::vector<int32_t>, kKeypointCount> neighbourLists()
{
    std::array<std::vector<int32_t>, kKeypointCount> lists;
    // Forward edges come first, so an outward neighbour precedes the inward one: keypoint 1 gets
    // [2, 0], the wrist [1, 5, 9, 13, 17] and the thumb tip only [3].
    for (const Edge& edge : s_EdgeList) {
        lists[static_cast<size_t>(edge.first)].push_back(edge.second);
    }
    return lists;
}

// T must match the tensor's type, which the caller's switch ensures. A null pointer passes only
// for a tensor of no elements, where the caller reads nothing.
template <typename T>
const T* valuesOf(const KZ::BasicTensor& tensor)
{
    const T* const values = tensor.data<T>();
    if (values == nullptr && tensor.m_linear_size > 0) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCORRECT_PARAMETER,
                     "Hand landmark post processor: the output tensor #" + std::to_string(tensor.m_id) + " has " +
                         std::to_string(tensor.m_linear_size) + " elements but no data");
    }
    return values;
}

// Needs at least 63 values; extra ones are accepted and ignored.
void coordinateCountCheck(const std::vector<float>& coordinates, const char* kind)
{
    KZ_ASSERT_GE(coordinates.size(), kCoordinateCount)
        << "the " << kind << " coordinates need 3 values for each of " << kKeypointCount << " keypoints";
}

KZ::json triple(float x, float y, float z)
{
    return {static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
}

}  // namespace

// 63 + 63 + 1 + 1 floats, with no padding.
static_assert(sizeof(Hand) == 128 * sizeof(float), "a hand is 128 float32 values");

const std::array<std::pair<int32_t, int32_t>, 40> s_EdgeList = bothDirections(kSkeleton);

std::vector<float> tensorDequantize(const KZ::BasicTensor& tensor)
{
    const size_t count = static_cast<size_t>(tensor.m_linear_size);
    std::vector<float> result;
    switch (tensor.dataTypeGet()) {
    case KZ_INT32: {
        const int32_t* const values = valuesOf<int32_t>(tensor);
        // Integers beyond 2^24 may be rounded: 16777217 becomes 16777216.
        result.assign(values, values + count);
        break;
    }
    case KZ_UINT8: {
        const auto& quant_params = tensor.m_quant_params;
        // Also stops a tensor without any pair before element 0 is read.
        KZ_ASSERT_EQ(quant_params.m_scales.size(), 1u)
            << "quant_params.m_scales.size() is the quantization vector size. Per axis quantization is not supported";
        tensor.quantScalesCheck("Hand landmark post processor: ");
        const float scale = static_cast<float>(quant_params.m_scales[0].m_scale);
        const float zero = static_cast<float>(quant_params.m_scales[0].m_zero);
        const uint8_t* const values = valuesOf<uint8_t>(tensor);
        result.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            // The subtraction is done in float, so values below the zero point turn negative: with
            // zero 128 and scale 0.5, 130 gives 1.0 and 126 gives -1.0.
            result.push_back((static_cast<float>(values[i]) - zero) * scale);
        }
        break;
    }
    case KZ_FLT: {
        const float* const values = valuesOf<float>(tensor);
        result.assign(values, values + count);
        break;
    }
    default:
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_NOT_SUPPORTED,
                     "Hand landmark post processor: the output tensor #" + std::to_string(tensor.m_id) + " type " +
                         tensor.numpyTypeGet() + " is not supported");
    }
    return result;
}

// Both lengths are checked before either copy, so a short list leaves the hand unchanged. The two
// scores are left to the caller.
void acquireHandCoordinates(const std::vector<float>& frame_coords, const std::vector<float>& world_coords,
                            Hand& result)
{
    coordinateCountCheck(frame_coords, "frame");
    coordinateCountCheck(world_coords, "world");
    std::copy_n(frame_coords.begin(), kCoordinateCount, result.frame_coordinates.begin());
    std::copy_n(world_coords.begin(), kCoordinateCount, result.world_coordinates.begin());
}

KZ::json resultsStringPrepare(const std::vector<Hand>& hands, int32_t width, int32_t height)
{
    const auto neighbours = neighbourLists();
    const float max_x = static_cast<float>(width);
    const float max_y = static_cast<float>(height);
    // Starts as an array so that no hands yields [] rather than null.
    KZ::json result = KZ::json::array();
    for (const Hand& one_hand : hands) {
        KZ::json landmarks = KZ::json::array();
        for (size_t k = 0; k < kKeypointCount; ++k) {
            const float* const frame = &one_hand.frame_coordinates[3 * k];
            const float* const world = &one_hand.world_coordinates[3 * k];
            KZ::json keypoint = KZ::json::object();
            // With width 224, x = -3.5 becomes 0 and 230 becomes 224, the width itself being
            // allowed. Depth and world coordinates are not clamped.
            keypoint["landmark"] =
                triple(std::min(std::max(frame[0], 0.0f), max_x), std::min(std::max(frame[1], 0.0f), max_y), frame[2]);
            keypoint["world_landmark"] = triple(world[0], world[1], world[2]);
            keypoint["label"] = s_KeypointNames[k];
            keypoint["category_id"] = k;
            keypoint["connect"] = neighbours[k];
            landmarks.push_back(std::move(keypoint));
        }
        KZ::json entry = KZ::json::object();
        entry["score"] = static_cast<double>(one_hand.presence);
        entry["handedness"] = static_cast<double>(one_hand.handedness);
        entry["landmarks"] = std::move(landmarks);
        result.push_back(std::move(entry));
    }
    return result;
}

}  // namespace hand

namespace KZ {

json HandDetectionPostprocess::forward(BasicTensorVector& input)
{
    // Both counts are checked before the move, so a mismatch leaves the caller's tensors in place.
    KZ_ASSERT_EQ(input.size(), 4) << "input.size() is the number of input tensors";
    KZ_ASSERT_EQ(m_PostProcessorInputs.size(), 4)
        << "m_PostProcessorInputs.size() is the configuration number of input tensors";

    // Taken out of the caller's list first, so that the list is empty on every way out.
    BasicTensorVector outputs = std::move(input);
    // A moved-from list is not guaranteed to be empty.
    input.clear();

    std::vector<float> frame_coords;
    std::vector<float> input_score;
    std::vector<float> right_score;
    std::vector<float> world_coords;
    // Same order as the ids in PostProcessorInputs; swapping two entries would swap their meaning.
    std::vector<float>* const targets[] = {&frame_coords, &input_score, &right_score, &world_coords};
    for (BasicTensor& tensor : outputs) {
        for (size_t entry = 0; entry < 4; ++entry) {
            // List position is irrelevant. The first matching entry wins, so an id configured
            // twice leaves the later target empty and fails the checks below; a tensor matching no
            // entry is just released.
            if (tensor.m_id == m_PostProcessorInputs[entry]) {
                *targets[entry] = hand::tensorDequantize(tensor);
                break;
            }
        }
        tensor.dealloc();
    }
    outputs.clear();

    // Empty means that no tensor had the configured id, or that it held no elements.
    KZ_ASSERT_FALSE(frame_coords.empty());
    KZ_ASSERT_FALSE(input_score.empty());
    KZ_ASSERT_FALSE(right_score.empty());
    KZ_ASSERT_FALSE(world_coords.empty());
    // Checked whether or not a hand is present, so that a short output is never silently accepted.
    hand::coordinateCountCheck(frame_coords, "frame");
    hand::coordinateCountCheck(world_coords, "world");

    std::vector<hand::Hand> hands;
    // Compared in float32, the precision of the score itself. A NaN or an
    // infinity among the hand's values reports no hand rather than clamped or null keypoints.
    const bool finite = std::isfinite(input_score.front()) && std::isfinite(right_score.front()) &&
                        valuesFinite(frame_coords.data(), hand::kCoordinateCount) &&
                        valuesFinite(world_coords.data(), hand::kCoordinateCount);
    // Strictly greater: a score of 0.1f against a threshold of 0.1 is equal after the cast and
    // gives no hand, whereas in double 0.1f lies slightly above 0.1.
    if (finite && input_score.front() > static_cast<float>(m_OutputConfThreshold)) {
        hand::Hand found;
        found.presence = input_score.front();
        found.handedness = right_score.front();
        hand::acquireHandCoordinates(frame_coords, world_coords, found);
        hands.push_back(found);
    }
    return hand::resultsStringPrepare(hands, m_model_input_width, m_model_input_height);
}

}  // namespace KZ
