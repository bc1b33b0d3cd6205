#pragma once
// Post-processor "BodyPix" for person-segmentation models with six outputs:
// the three maps of a multi-person pose model ("float_heatmaps",
// "float_short_offsets", "float_mid_offsets"), the person segment map
// ("float_segments", 1 channel), the body-part map ("float_part_heatmaps",
// 24 channels) and one output it does not use. The result is
//   [poses as "PoseDetection" gives them,
//    {"heatmaps": [H, W] segment values, "bodyparts": [H, W, 24] part probabilities}]
// with both maps as serialised float32 tensors.

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_postprocess_pose_detection.h"

namespace KZ {

// The segmentation half: segment map values as they are (no sigmoid) and the
// softmax of the body-part map over its 24 channels per pixel.
class BodyPixSegmentationPostprocess : public PostprocessBasicSelectorIf {
public:
    // Exactly two maps, recognised by channel count (1, 24) in the layout
    // [1, H, W, C], or named by the first two PostProcessorInputs ids; H and W
    // come from the body-part map. Consumes the list.
    json forward(BasicTensorVector& tensors) override;
};

class BodyPixPostprocess : public Postprocess {
public:
    // The base, then both halves, from the same document.
    void configure(const ModelParamsReadAccess& params) override;

    // Exactly six tensors; each half receives the tensors of its names in
    // input order. Consumes the list.
    json forward(BasicTensorVector& tensors) override;

private:
    PoseDetectionPostprocess m_posePostprocess;
    BodyPixSegmentationPostprocess m_segmentationPostprocess;
};

}  // namespace KZ
