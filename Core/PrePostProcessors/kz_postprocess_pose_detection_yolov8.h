#pragma once
// Post-processor "PoseDetectionYoloV8": poses with a box, a class and K
// keypoints of V values each (x, y, then further values, the third being the
// keypoint's confidence) from a YOLOv8 pose model:
//   [{"bbox": [xmin, ymin, xmax, ymax], "category_id": class column,
//     "label": text, "score": s, "landmarks": [{"landmark": [x, y, v2, ...],
//     "label": name (only with exactly K LandmarkLabels), "category_id": k,
//     "score": p, "connect": [ids]}, ... K entries]}, ...]
// in model-input pixels, boxes and keypoint x, y clamped to the input image.
//
// Two output layouts (after every output becomes [1, rows, last dimension]):
// - one concatenated output [1, 4 + nc + K * V, A], channel-major: box centre
//   x, centre y, width, height, nc class probabilities, then keypoint k's
//   value v at channel 4 + nc + k * V + v;
// - seven or nine split outputs: per head a box output and a class output
//   (decoded as "DetectionYoloV8" decodes them) and the keypoints, one
//   [1, rows, K * V] output for all heads' cells one after the other (seven)
//   or one per head (nine).
// Elements are float32, uint8 or uint16, read as (q - zero point) * scale
// with the output's first quantisation entry.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_detection_nms.h"
#include "Core/PrePostProcessors/kz_postprocess_pose_detection.h"

namespace pose {

struct PoseYoloV8 {
    std::vector<std::vector<float>> landmarks;  // K entries of x, y, values 2 .. V - 1
    std::vector<float> landmarkScores;          // K entries
    float score = 0.0f;                         // set after suppression
};

}  // namespace pose

namespace KZ {

class PosePostprocessYoloV8 : public NMS, public PoseDetectionPostprocess {
public:
    using TensorList = std::vector<const BasicTensor*>;

    // Base and PoseDetection configuration, then MaxDetectionsPerClass,
    // LandmarkLabels, OutputNumLandmarks, Connections, OutputNumClasses,
    // SigmoidOnCLS, OutputShapePerLandmark and OutputYoloRegMax.
    void configure(const ModelParamsReadAccess& params) override;

    // Reshape, decode, per-class suppression, results. Errors leave the
    // tensors with their new shapes.
    json forward(BasicTensorVector& tensors) override;

    // Decodes one frame into m_boxes, m_scores and m_poses: one output is
    // the concatenated layout, any other count the split layout. Candidates
    // with a box that is in no way in the image are skipped.
    void inputDataProcess(BasicTensorVector& tensors);

    // The split layout.
    void processKZOutput(BasicTensorVector& tensors);

    // Appends the keypoint outputs: by the ids from the seventh
    // PostProcessorInputs entry on (in list order), else by their last
    // dimension K * V, most rows first. Refuses to find none.
    void findPostprocessorKptsInput(BasicTensorVector& tensors, TensorList& kpts) const;

    json resultsStringPrepareYoloV8(const std::vector<pose::PoseYoloV8>& poses, const std::vector<BoxCornerEnc>& boxes,
                                    const std::vector<int32_t>& class_ids, const std::vector<float>& scores) const;

    // The last frame's candidates.
    const std::vector<BoxCornerEnc>& boxesGet() const { return m_boxes; }
    const std::vector<float>& scoresGet() const { return m_scores; }
    const std::vector<pose::PoseYoloV8>& posesGet() const { return m_poses; }

private:
    // The concatenated layout.
    void concatenatedDecode(const BasicTensor& output);
    // Skips every candidate (box, scores, pose) whose box has a negative size
    // or lies wholly outside the image (PictureFrame).
    void candidatesInPictureKeep();
    // K * V, refusing V below 2 and sizes that do not fit.
    uint64_t keypointValuesGet() const;

    int32_t m_max_detections_per_class = 100;
    std::vector<std::string> m_landmark_labels;
    uint64_t m_num_landmarks = 17;
    std::map<std::string, std::vector<int32_t>> m_connections;
    int32_t m_OutputNumClasses = 20;
    std::vector<BoxCornerEnc> m_boxes;
    std::vector<float> m_scores;
    std::vector<pose::PoseYoloV8> m_poses;
    bool m_sigmoid_on_cls = false;
    int32_t m_output_shape_per_landmark = 3;
    int32_t m_reg_max = 16;
};

}  // namespace KZ
