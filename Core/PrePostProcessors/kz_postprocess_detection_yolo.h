#pragma once
// Decoder of anchor-based YOLO detectors ("DetectionYolo"): per head rows of
// [x, y, w, h, objectness, C class logits], three anchors per grid cell
// (a head may also put a cell's three anchors side by side in one row).
// The per-row stride multiplier, grid position and anchor size come from
// three extra model outputs ("xy_mul_concat" int32, "grid_concat" and
// "anchor_grid_concat" float32) or are generated from OutputYoloStrides and
// OutputYoloAnchors. Heads are float32 or uint8 with per-tensor quantisation.

#include <utility>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_detection.h"

namespace KZ {

class DetectionPostprocessYolo : virtual public DetectionPostprocessBaseIf {
public:
    // Base configuration, then OutputYoloAnchors and OutputYoloStrides;
    // a stride that is not positive fails.
    void configure(const ModelParamsReadAccess& params) override;

    // Boxes come out in model-input pixels.
    std::pair<double, double> boxScalesGet() const override { return {1.0, 1.0}; }

    // Decodes every row whose objectness times a class probability can pass
    // the confidence threshold; a row holding a NaN or an infinity is skipped.
    void inputDataProcess(BasicTensorVector& tensors, std::vector<BoxCornerEnc>& boxes,
                          std::vector<float>& scores) override;

    // The heads in decoding order and the indices of the three constant
    // tensors (written only when found): by PostProcessorInputs ids (head,
    // multipliers, grid positions, anchor sizes), else by rank and name.
    virtual void findPostprocessorInputsOrder(BasicTensorVector& tensors, std::vector<int>& box_indices,
                                              int& xy_mul_concat_index, int& grid_concat_index,
                                              int& anchor_grid_concat_index);

protected:
    std::vector<std::vector<std::vector<int>>> m_anchors;
    std::vector<int> m_strides{8, 16, 32};
};

}  // namespace KZ
