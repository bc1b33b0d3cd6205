#pragma once
// Two decoders that report normalised boxes, scaled to model-input pixels:
// - "Detection": SSD-style raw outputs (uint8 box encodings relative to float
//   anchors and uint8 per-class logits), decoded against the anchors, with
//   the candidate test run in the quantised domain; the base suppresses;
// - "DetectionYoloHailo": one float tensor whose suppression already ran on
//   the accelerator, listing class after class a detection count and that
//   many (ymin, xmin, ymax, xmax, score) groups.

#include <utility>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_detection.h"

namespace KZ {

class DetectionPostprocess : public DetectionPostprocessBaseIf {
public:
    // Base configuration, then the encoding scales XScale, YScale, HScale, WScale.
    void configure(const ModelParamsReadAccess& params) override;

    // Finds anchors, box encodings and class logits (by PostProcessorInputs ids
    // in that order, else by shape) and decodes every box with a class logit
    // above the threshold; a box that comes out non-finite (its anchor holds a
    // NaN or an infinity) is skipped. Rows keep their background column, if any.
    void inputDataProcess(BasicTensorVector& tensors, std::vector<BoxCornerEnc>& boxes,
                          std::vector<float>& scores) override;

    // Normalised boxes: the model input width and height.
    std::pair<double, double> boxScalesGet() const override;

protected:
    double m_x_scale = 1.0;
    double m_y_scale = 1.0;
    double m_h_scale = 1.0;
    double m_w_scale = 1.0;
};

class DetectionPostprocessYoloHailo : public DetectionPostprocess {
public:
    // Reads the per-class blocks of the first tensor, keeps the groups that
    // reach the confidence threshold and hold no NaN or infinity, and builds
    // the result without suppression.
    json forward(BasicTensorVector& tensors) override;
};

}  // namespace KZ
