#pragma once
// Post-processor "PoseDetection": the heat map, short offsets and mid offsets
// of a multi-person pose model become a JSON list of poses of 17 named
// keypoints:
//   [{"score": s, "landmarks": [{"landmark": [x, y], "label": name,
//     "category_id": id, "score": p, "connect": [ids]}, ... 17 entries]}, ...]
// with keypoints in model-input pixels, clamped to the input image.

#include <cstdint>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_postprocess_pose_detection_decoder.h"

namespace KZ {

class PoseDetectionPostprocess : public PostprocessBasicSelectorIf {
public:
    // Base configuration, then MaxDetections, NMSRadius, Stride,
    // OutputConfThreshold and PoseThreshold; values are checked by forward.
    void configure(const ModelParamsReadAccess& params) override;

    // Exactly three maps, recognised by channel count (17, 34, 64) or named
    // by the first three PostProcessorInputs ids; the grid is dimensions 1
    // and 2 of the first tensor. Consumes the list.
    json forward(BasicTensorVector& tensors) override;

protected:
    int32_t m_maxDetections = 100;
    float m_nmsRadius = 10.0f;
    int32_t m_stride = 16;
    float m_confThreshold = 0.3f;
    float m_poseThreshold = 0.8f;
};

}  // namespace KZ

namespace pose {

// A coordinate clamped to [0, limit] (NaN stays NaN).
double coordinateClamp(float value, int limit);

// The keypoint links reported with each keypoint: the skeleton's edges
// without the face and the nose-to-shoulder links, plus the links between
// the shoulders and between the hips.
std::vector<std::vector<int32_t>> connectionsBuild();

// The JSON array of the poses, keypoints clamped to [0, width] x [0, height].
KZ::json resultsStringPrepare(const std::vector<Pose>& poses, int width, int height);

}  // namespace pose
