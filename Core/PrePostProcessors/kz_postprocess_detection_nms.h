#pragma once
// Non-maximum suppression: turns dense candidate boxes with per-class score
// rows into the final detections.
//
// Candidate layout for N boxes: boxes[i] and the score row
// scores[i * row .. i * row + row), row = scores.size() / N. A row holds the
// caller's number of classes, optionally after one leading background column
// that is never selected. A flat index is a position in the scores vector.
//
// Both cores clear and fill three parallel output lists (boxes, class ids,
// scores) and return the candidate box index of every entry, so that callers
// can fetch their own per-box data for each detection.

#include <functional>
#include <vector>

#include "Utilities/kz_tensor_structs.h"

namespace KZ {

class NMS {
public:
    // One box. Axis-aligned boxes: top, left, bottom, right edges. Rotated
    // boxes keep centre y, centre x, height and width in the same slots.
    struct BoxCornerEnc {
        float ymin;
        float xmin;
        float ymax;
        float xmax;
    };

    // Intersection over union; 0 when either box has no positive area.
    static float IOUCompute(const BoxCornerEnc& a, const BoxCornerEnc& b);

    // Probabilistic IoU of two rotated boxes seen as Gaussians (angles in
    // radians). Boxes of different classes are moved 7680 units apart per
    // class id, so they never overlap; pass class 0 twice for a
    // class-agnostic comparison.
    static float IOUProbCompute(const BoxCornerEnc& box_a, const float& angle_a, const int& class_a,
                                const BoxCornerEnc& box_b, const float& angle_b, const int& class_b);

    // Greedy suppression in the given order: keeps a candidate unless a kept
    // earlier one suppresses it (suppresses(kept, later)), up to max_count
    // kept values. A negative limit raises the standard library's length error.
    static std::vector<int> NonMaxSuppressionDo(int max_count, const std::vector<int>& candidates,
                                                const std::function<bool(int, int)>& suppresses);

    // Per class: candidates scoring at least score_threshold, suppressed
    // against each other (IoU strictly above iou_threshold; none at exactly
    // 1.0) up to max_detections_per_class; then all classes merged by score
    // (earlier class first on ties) and cut to max_detections.
    std::vector<int> NonMaxSuppressionRegularCore(const std::vector<BoxCornerEnc>& boxes,
                                                  const std::vector<float>& scores, size_t num_classes,
                                                  float score_threshold, float iou_threshold, int max_detections,
                                                  int max_detections_per_class, std::vector<BoxCornerEnc>& selected_boxes,
                                                  std::vector<int>& selected_class_ids,
                                                  std::vector<float>& selected_scores) const;

    // Class-agnostic: each box takes its max_classes_per_detection best
    // classes; boxes whose best score reaches score_threshold are suppressed
    // against each other and each kept box is reported once per taken class.
    // A side tensor whose name contains "angle" (float32, one angle per box)
    // makes the boxes rotated: overlap is the probabilistic IoU, per class
    // unless the name also contains "agnostic".
    std::vector<int> NonMaxSuppressionFastCore(const std::vector<BoxCornerEnc>& boxes,
                                               const std::vector<float>& scores, int num_classes,
                                               float score_threshold, float iou_threshold, int max_detections,
                                               int max_classes_per_detection,
                                               std::vector<BoxCornerEnc>& selected_boxes,
                                               std::vector<int>& selected_class_ids,
                                               std::vector<float>& selected_scores,
                                               const BasicTensorVector& side_tensors) const;
};

}  // namespace KZ
