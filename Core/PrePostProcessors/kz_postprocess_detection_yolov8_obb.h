#pragma once
// Decoder of YOLOv8 detectors with oriented boxes ("DetectionYoloV8OBB"):
// three heads, each a box tensor [1, N, 4 * R], a class tensor [1, N, C] and
// an angle tensor [1, N, 1] or [1, 1, N]. Candidates are rotated boxes
// (centre, size, angle) suppressed with the probabilistic IoU of rotated
// boxes, per class (UseRegularNMS true) or across classes (false). Each
// detection carries "angle" (radians) besides the unrotated "bbox".

#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8.h"

namespace KZ {

class DetectionPostprocessYoloV8OBB : public DetectionPostprocessYoloV8 {
public:
    json forward(BasicTensorVector& tensors) override;

    // Checks the tensor count, orders the heads and decodes them; boxes hold
    // (centre y, centre x, height, width) in model-input pixels.
    void inputDataProcess(BasicTensorVector& tensors, std::vector<BoxCornerEnc>& boxes, std::vector<float>& scores,
                          std::vector<float>& angles);

    // Fills the three angle slots in head order: by PostProcessorInputs
    // entries 6 to 8, else the three tensors of one channel by cell count,
    // largest first.
    void findPostprocessorAnglesOrder(TensorList& input_angles, BasicTensorVector& tensors);

    // Decodes all heads into rotated boxes, their class scores and angles; a
    // cell whose box, class or angle values hold a NaN or an infinity is
    // skipped, and so is one whose rotated box lies wholly outside the image.
    static void processTensors(std::vector<BoxCornerEnc>& boxes, std::vector<float>& scores,
                               std::vector<float>& angles, TensorList input_boxes, TensorList input_probs,
                               TensorList input_angles, float threshold, int num_classes, int width, int height,
                               bool sigmoid_on_cls);

    // The detections with their "angle"; bbox is the unrotated box.
    json resultsPrepare(const std::vector<BoxCornerEnc>& boxes, const std::vector<int>& class_ids,
                        const std::vector<float>& scores, const std::vector<float>& angles);
    using DetectionPostprocessYoloV8::resultsPrepare;
    using DetectionPostprocessYoloV8::inputDataProcess;

private:
    std::vector<float> m_angles;
};

}  // namespace KZ
