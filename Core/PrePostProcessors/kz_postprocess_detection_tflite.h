#pragma once
// Post-processor of detection models that end with the TensorFlow Lite
// detection operator ("TFLiteDetection"): four float32 outputs (normalised
// boxes [1, N, 4] as ymin, xmin, ymax, xmax; class ids [1, N]; scores [1, N];
// the count N [1]). Detections whose box or score holds a NaN or an infinity
// are skipped, the others' boxes clamped to the unit square on their outer
// sides, detections below the confidence threshold dropped, overlapping ones
// suppressed within each class, and all kept detections reported by
// descending score with the class-id adjustment applied.

#include "Core/PrePostProcessors/kz_postprocess_base.h"

namespace KZ {

class TFLiteDetectionPostprocess : public Postprocess {
public:
    json forward(BasicTensorVector& tensors) override;
};

}  // namespace KZ
