#pragma once
// Plate reading: a YOLO detector whose classes are the characters of a
// licence plate. The result is one reading instead of a detection list:
//   [{"label": characters from left to right, "score": geometric mean of their scores}]
// and [{"label": "", "score": 0}] when nothing was detected.

#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_detection.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_yolo.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8.h"

namespace KZ {

// The reading's result builder, mixed into a decoder; it shares the
// decoder's detection base (a virtual base), so the object holds one.
class DetectionPostprocessPlates : virtual public DetectionPostprocessBaseIf {
public:
    json resultsPrepare(const std::vector<BoxCornerEnc>& boxes, const std::vector<int>& class_ids,
                        const std::vector<float>& scores) override;
};

// "DetectionYoloPlates": anchor-based YOLO decoding, plate reading.
class DetectionPostprocessYoloPlates : public DetectionPostprocessYolo, public DetectionPostprocessPlates {
public:
    json resultsPrepare(const std::vector<BoxCornerEnc>& boxes, const std::vector<int>& class_ids,
                        const std::vector<float>& scores) override;
};

// "DetectionYoloV8Plates": YOLOv8 decoding, plate reading.
class DetectionPostprocessYoloV8Plates : public DetectionPostprocessYoloV8, public DetectionPostprocessPlates {
public:
    json resultsPrepare(const std::vector<BoxCornerEnc>& boxes, const std::vector<int>& class_ids,
                        const std::vector<float>& scores) override;
};

}  // namespace KZ
