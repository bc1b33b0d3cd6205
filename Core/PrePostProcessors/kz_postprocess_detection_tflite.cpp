/*
 * Turns the four outputs of a model that decodes its own boxes into a JSON array of labelled pixel
 * boxes. The forward call works in stages: types, ranks and counts are checked before the values
 * they cover are read, rows are filtered and grouped by class, and suppression runs inside each
 * class. The surviving row numbers are merged into one list ordered by score. Boxes, classes and
 * scores stay indexed by the original row until the result is written.
 */
#include "Core/PrePostProcessors/kz_postprocess_detection_tflite.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_checks.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_nms.h"
#include "Core/PrePostProcessors/kz_postprocess_finite_candidates.h"
#include "Core/PrePostProcessors/kz_postprocess_tensor_access.h"
#include "Core/kz_module_constants.h"
#include "Utilities/kz_assert.h"

namespace KZ {

namespace {

constexpr const char kName[] = "TFLiteDetection: ";

// Its boxes come normalised: the picture is the unit square.
const PictureFrame kUnitPicture{1.0, 1.0, 1.0, 1.0};

// A whole value of int range read from a float by truncation toward zero;
// raises, describing the value, for NaN or a value beyond int range.
int truncatedInt(float value, const std::string& what)
{
    const double v = static_cast<double>(value);
    // Both bounds are exact in double: the float 2147483648 equals the upper one and is refused,
    // while -2147483648 passes. The condition is a negated conjunction so that NaN, which fails
    // both comparisons, also ends in the error.
    if (!(v > static_cast<double>(INT_MIN) - 1.0 && v < static_cast<double>(INT_MAX) + 1.0)) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE, kName + what + " " + std::to_string(v) + " is not a number of int range");
    }
    // Converting an out-of-range double to int is undefined behaviour, so the test above has to
    // come first. 2.9 gives 2 and -0.5 gives 0.
    return static_cast<int>(v);
}

}  // namespace

json TFLiteDetectionPostprocess::forward(BasicTensorVector& input)
{
    KZ_ASSERT_EQ(input.size(), 4) << "number of input tensors";
    const BasicTensor::shape_t& boxes_shape = input[0].m_shape;
    const BasicTensor::shape_t& classes_shape = input[1].m_shape;
    const BasicTensor::shape_t& probabilities_shape = input[2].m_shape;
    const BasicTensor::shape_t& total_objects_shape = input[3].m_shape;
    KZ_ASSERT_EQ(boxes_shape.size(), 3) << "shape of boxes tensor";
    KZ_ASSERT_EQ(classes_shape.size(), 2) << "shape of classes tensor";
    KZ_ASSERT_EQ(probabilities_shape.size(), 2) << "shape of probabilities tensor";
    KZ_ASSERT_EQ(total_objects_shape.size(), 1) << "shape of total detected objects tensor";
    // The model itself decoded these: every input must be float32.
    for (size_t k = 0; k < input.size(); ++k) {
        // An empty tensor passes here whatever its pointer; the element checks below decide
        // whether holding nothing is acceptable.
        if (input[k].data<float>() == nullptr && input[k].m_linear_size > 0) {
            KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED,
                         std::string(kName) + "input #" + std::to_string(k) + " " + tensorDescribe(input[k]) +
                             " has element type " + Type2String(input[k].dataTypeGet()) + ", but float32 is needed");
        }
    }
    tensorElementsCheck(input[3], 1, std::string(kName) + "the number of detections ");
    const float* boxes_data = input[0].data<float>();
    const float* classes_data = input[1].data<float>();
    const float* scores_data = input[2].data<float>();

    const int total_objects_found = truncatedInt(input[3].data<float>()[0], "the number of detections");
    KZ_ASSERT_EQ_AS(boxes_shape[2], 4, "boxes_shape[ 2 ]", "4") << "boxes coordinates";
    // The count must equal N in all three tensors: with boxes of shape [1, 10, 4] only a count of
    // 10 goes on.
    KZ_ASSERT_EQ_AS(total_objects_found, boxes_shape[1], "total_objects_found", "boxes_shape[ 1 ]")
        << "total objects found, number of boxes";
    KZ_ASSERT_EQ_AS(total_objects_found, classes_shape[1], "total_objects_found", "classes_shape[ 1 ]")
        << "total objects found, number of classes";
    KZ_ASSERT_EQ_AS(total_objects_found, probabilities_shape[1], "total_objects_found", "probabilities_shape[ 1 ]")
        << "total objects found, number of probabilities";
    const size_t n = static_cast<size_t>(total_objects_found);
    // The loop below reads 4 * n box values, n ids and n scores, so the storage is measured
    // against that, not just the shapes.
    tensorElementsCheck(input[0], 4 * static_cast<uint64_t>(n), std::string(kName) + "boxes ");
    tensorElementsCheck(input[1], n, std::string(kName) + "class ids ");
    tensorElementsCheck(input[2], n, std::string(kName) + "scores ");

    std::vector<NMS::BoxCornerEnc> boxes(n);
    std::vector<int> classes(n);
    std::vector<float> scores(n);
    // Keyed by the raw class id, before the adjustment. The ordered map visits classes by
    // ascending id, which settles the order of equal scores from different classes.
    std::map<int, std::vector<int>> per_class;
    for (size_t i = 0; i < n; ++i) {
        const float* b = boxes_data + 4 * i;
        boxes[i] = {std::max(b[0], 0.0f), std::max(b[1], 0.0f), std::min(b[2], 1.0f), std::min(b[3], 1.0f)};
        // Converted for every row, even one the score filter drops, so a NaN id anywhere raises.
        classes[i] = truncatedInt(classes_data[i], "the class id of detection " + std::to_string(i));
        scores[i] = scores_data[i];
        // Judged before the clamp, which would turn an infinity into a side of
        // the image, and inverted corners or a box wholly outside into a box
        // of no extent on an edge.
        const bool in_picture = kUnitPicture.contains({b[0], b[1], b[2], b[3]}) && std::isfinite(scores[i]);
        // A score equal to the threshold is kept.
        if (in_picture && static_cast<double>(scores[i]) >= m_OutputConfThreshold) {
            per_class[classes[i]].push_back(static_cast<int>(i));
        }
    }

    const auto higher_score = [&scores](int a, int b) { return scores[a] > scores[b]; };
    // A later box is suppressed only when its overlap exceeds the threshold; an overlap exactly
    // equal to it survives.
    const auto overlaps = [this, &boxes](int kept, int later) {
        return m_OutputNMSThreshold < static_cast<double>(NMS::IOUCompute(boxes[kept], boxes[later]));
    };
    std::vector<int> selection;
    for (auto& [class_id, indices] : per_class) {
        std::stable_sort(indices.begin(), indices.end(), higher_score);
        const std::vector<int> kept =
            NMS::NonMaxSuppressionDo(static_cast<int>(indices.size()), indices, overlaps);
        // Stable merge: on equal scores the earlier classes stay first.
        std::vector<int> merged;
        merged.reserve(selection.size() + kept.size());
        // Both ranges must already be in descending score order, hence the sort before
        // suppression. Class 1 with 0.9 and 0.4 and class 2 with 0.9 and 0.6 give 0.9 (class 1),
        // 0.9 (class 2), 0.6, 0.4.
        std::merge(selection.begin(), selection.end(), kept.begin(), kept.end(), std::back_inserter(merged),
                   higher_score);
        selection = std::move(merged);
    }

    const float width = static_cast<float>(m_model_input_width);
    const float height = static_cast<float>(m_model_input_height);
    json::array_t result;
    result.reserve(selection.size());
    for (const int selected_index : selection) {
        // Computed in 64 bits so that an id near the end of int range does not overflow before the
        // checks. With an adjustment of 1, id 1 becomes category 0, while id 0 gives -1 and fails.
        const int64_t adjusted = static_cast<int64_t>(classes[selected_index]) - m_OutputClassIDAdjustment;
        KZ_ASSERT_GE_AS(adjusted, 0, "classes[ selected_index ] - m_OutputClassIDAdjustment", "0")
            << "found class index";
        KZ_ASSERT_LE_AS(adjusted, INT_MAX, "classes[ selected_index ] - m_OutputClassIDAdjustment", "INT_MAX")
            << "found class index";
        const int category = static_cast<int>(adjusted);
        const NMS::BoxCornerEnc& box = boxes[selected_index];
        json::object_t detection;
        detection.emplace(ResultTags::tag_category_id, category);
        detection.emplace(ResultTags::tag_label, labelGet(category));
        detection.emplace(ResultTags::tag_score, static_cast<double>(scores[selected_index]));
        // The corners change from y-first to x-first order and from the unit square to pixels:
        // xmin 0.25 at width 640 becomes 160.
        detection.emplace(ResultTags::tag_bbox,
                          json::array_t{static_cast<double>(width * box.xmin), static_cast<double>(height * box.ymin),
                                        static_cast<double>(width * box.xmax), static_cast<double>(height * box.ymax)});
        result.emplace_back(std::move(detection));
    }
    return json(std::move(result));
}

}  // namespace KZ
