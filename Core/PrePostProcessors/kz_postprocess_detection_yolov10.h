#pragma once
// Two variants of the YOLOv8 decoder:
// - "DetectionYoloV10": end-to-end detectors whose one output [1, N, 6]
//   already lists final detections (xmin, ymin, xmax, ymax, score, class id);
//   rows are filtered by score (a row whose box or score holds a NaN or an
//   infinity is skipped) and capped per class and in total, in row order,
//   with no suppression;
// - "DetectionDamoYolo": YOLOv8 decoding with each cell's anchor point at
//   the cell's top-left corner instead of its centre.

#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8.h"

namespace KZ {

class DetectionPostprocessYoloV10 : public DetectionPostprocessYoloV8 {
public:
    json forward(BasicTensorVector& tensors) override;
};

class DetectionPostprocessDamoYolo : public DetectionPostprocessYoloV8 {
public:
    // The YOLOv8 configuration with a grid offset of 0.
    void configure(const ModelParamsReadAccess& params) override;
};

}  // namespace KZ
