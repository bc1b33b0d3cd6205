// Post-processor "PoseDetection": three maps in, poses of 17 keypoints out.

#include "Core/PrePostProcessors/kz_postprocess_pose_detection.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Core/kz_module_constants.h"
#include "Utilities/kz_assert.h"
#include "Utilities/kz_model_parameters.h"

namespace KZ {

namespace {

// Turns the three output maps of a pose model into a JSON array of poses. The forward method tells
// the maps apart by tensor id or channel count, copies each into a float vector and hands them to
// pose::acquireAllPoses together with the configured limits. Offsets are divided by the stride on
// the way in, so decoding runs in grid cells, and the decoder multiplies positions by the stride
// at its end. The finished poses go through resultsStringPrepare, which clamps the keypoints to
// the model input and attaches names and links.
int gridExtent(const BasicTensor& tensor, size_t dimension)
{
    const uint64_t extent = tensor.m_shape[dimension];
    if (extent > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                     "PoseDetection postprocessor: tensor '" + tensor.m_name + "' has shape " +
                         BasicTensor::shapeStringGet(tensor.m_shape) + ", too large a grid");
    }
    return static_cast<int>(extent);
}

}  // namespace

void PoseDetectionPostprocess::configure(const ModelParamsReadAccess& params)
{
    Postprocess::configure(params);
    m_maxDetections = params.MaxDetections_get(0);
    m_nmsRadius = static_cast<float>(params.NMSRadius_get(0));
    m_stride = params.Stride_get(0);
    m_confThreshold = static_cast<float>(params.OutputConfThreshold_get(0));
    m_poseThreshold = static_cast<float>(params.PoseThreshold_get(0));
}

json PoseDetectionPostprocess::forward(BasicTensorVector& input)
{
    KZ_ASSERT_EQ(input.size(), 3) << "input.size() is the number of input tensors";
    if (input[0].m_shape.size() < 3) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                     "PoseDetection postprocessor: the first tensor '" + input[0].m_name + "' has shape " +
                         BasicTensor::shapeStringGet(input[0].m_shape) +
                         ", but the grid needs the layout [1, H, W, C]");
    }
    // The grid must be read before the loop below, which releases the tensors. It is taken from
    // the first tensor and applied to all three maps; the decoder later refuses a map with too few
    // values for it.
    const int H = gridExtent(input[0], 1);
    const int W = gridExtent(input[0], 2);
    // Checked ahead of the two divisions by the stride further down.
    KZ_ASSERT_GT(m_stride, 0) << "m_stride is the stride number";
    const bool by_id = !m_PostProcessorInputs.empty();
    // The loop indexes entries 0 to 2 of the id list, so a shorter list has to be refused here.
    if (by_id && m_PostProcessorInputs.size() < 3) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE,
                     "PoseDetection postprocessor: PostProcessorInputs names " +
                         std::to_string(m_PostProcessorInputs.size()) +
                         " tensors, but the heat map, short offsets and mid offsets need 3");
    }

    // Converts offsets from pixels to grid cells: with stride 16 an offset of 8 pixels becomes 0.5
    // cells.
    const float offset_factor = static_cast<float>(1.0 / static_cast<double>(m_stride));
    std::vector<float> input_heatmaps;
    std::vector<float> input_shorts;
    std::vector<float> input_mids;
    for (BasicTensor& tensor : input) {
        bool heat = false;
        bool shorts = false;
        bool mids = false;
        if (by_id) {
            heat = tensor.m_id == m_PostProcessorInputs[0];
            shorts = tensor.m_id == m_PostProcessorInputs[1];
            mids = tensor.m_id == m_PostProcessorInputs[2];
        } else {
            // A tensor without dimensions counts as 0 channels, which matches no map and so ends
            // in the error below. With ids, an unmatched tensor is skipped instead, and the
            // emptiness checks after the loop catch the map that was not found.
            const uint64_t channels = tensor.m_shape.empty() ? 0 : tensor.m_shape.back();
            heat = channels == pose::kNumKeypoints;
            shorts = channels == 2 * pose::kNumKeypoints;
            mids = channels == 4 * pose::kNumEdges;
            if (!heat && !shorts && !mids) {
                KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, "DetectionPostprocess: input tensor is unknown");
            }
        }
        if (heat) {
            input_heatmaps = pose::tensorDequantize(tensor, 1.0f);
        }
        if (shorts) {
            input_shorts = pose::tensorDequantize(tensor, offset_factor);
        }
        if (mids) {
            input_mids = pose::tensorDequantize(tensor, offset_factor);
        }
        // The values already sit in a vector of their own, so the tensor can be released before
        // the next one is converted.
        tensor.dealloc();
    }
    input.clear();

    // Also catches duplicates: two tensors of 17 channels overwrite the same vector and leave
    // another one empty.
    KZ_ASSERT_FALSE(input_heatmaps.empty());
    KZ_ASSERT_FALSE(input_mids.empty());
    KZ_ASSERT_FALSE(input_shorts.empty());
    std::vector<pose::Pose> poses;
    // The radius is passed in cells to match the offsets: 10 pixels at stride 16 give 0.625. The 5
    // is the number of refinement steps per keypoint.
    pose::acquireAllPoses(input_heatmaps, input_mids, input_shorts, H, W, m_maxDetections, m_confThreshold,
                          m_nmsRadius / static_cast<float>(m_stride), m_stride, 5, m_poseThreshold, poses);
    return pose::resultsStringPrepare(poses, m_model_input_width, m_model_input_height);
}

}  // namespace KZ

namespace pose {

double coordinateClamp(float value, int limit)
{
    const double v = static_cast<double>(value);
    if (v < 0.0) {
        return 0.0;
    }
    return v > limit ? static_cast<double>(limit) : v;
}

std::vector<std::vector<int32_t>> connectionsBuild()
{
    // The adjacency holds each link in both directions, so a hidden link is erased from the lists
    // of both its ends. Keypoints 0 to 4 end up with empty lists, while keypoint 5 goes from 7,
    // 11, 0 to 7, 11 and then gains 6.
    std::vector<std::vector<int32_t>> connections = adjacencyListBuild().childIds;
    const Edge hidden[] = {{0, 1}, {1, 3}, {0, 2}, {2, 4}, {0, 5}, {0, 6}};
    for (const Edge& link : hidden) {
        for (const auto& [from, to] : {std::pair{link.parent, link.child}, std::pair{link.child, link.parent}}) {
            auto& list = connections[static_cast<size_t>(from)];
            list.erase(std::remove(list.begin(), list.end(), to), list.end());
        }
    }
    // Both directions are spelled out here, so the loop appends one way only.
    const Edge added[] = {{5, 6}, {6, 5}, {11, 12}, {12, 11}};
    for (const Edge& link : added) {
        connections[static_cast<size_t>(link.parent)].push_back(link.child);
    }
    return connections;
}

KZ::json resultsStringPrepare(const std::vector<Pose>& poses, int width, int height)
{
    const std::vector<std::vector<int32_t>> connections = connectionsBuild();
    KZ::json result = KZ::json::array();
    for (const Pose& p : poses) {
        KZ::json landmarks = KZ::json::array();
        for (size_t k = 0; k < static_cast<size_t>(kNumKeypoints); ++k) {
            KZ::json landmark = KZ::json::object();
            landmark[ResultTags::tag_landmark] = {coordinateClamp(p.keypoints[k].x, width), coordinateClamp(p.keypoints[k].y, height)};
            landmark[ResultTags::tag_label] = s_KeypointNames[k];
            landmark[ResultTags::tag_category_id] = static_cast<int>(k);
            landmark[ResultTags::tag_score] = static_cast<double>(p.keypointScores[k]);
            landmark[ResultTags::tag_connect] = connections[k];
            landmarks.push_back(std::move(landmark));
        }
        KZ::json entry = KZ::json::object();
        entry[ResultTags::tag_score] = static_cast<double>(p.score);
        entry[ResultTags::tag_landmarks] = std::move(landmarks);
        result.push_back(std::move(entry));
    }
    return result;
}

}  // namespace pose
