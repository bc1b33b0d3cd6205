/*
 * Turns the nine output tensors of a three-head rotated-box detector into a JSON array of
 * detections. forward has inputDataProcess sort the tensors into box, class and angle lists and
 * decode them, runs non-maximum suppression with the angles as a side tensor, and passes the
 * survivors to resultsPrepare. Decoding fills m_boxes, m_scores and m_angles in step, so that
 * entry k of the boxes and of the angles comes from one cell. The indices from the suppression
 * refer to those lists, which must therefore stay unchanged until the surviving angles are picked.
 */
#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8_obb.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_checks.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8_cells.h"
#include "Core/PrePostProcessors/kz_postprocess_finite_candidates.h"
#include "Core/PrePostProcessors/kz_postprocess_tensor_access.h"
#include "Core/kz_module_constants.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_assert.h"
#include "Utilities/kz_trace.h"

namespace KZ {

using namespace yolov8_cells;

namespace {

constexpr const char kName[] = "YOLOv8 OBB Detection Postprocessor: ";
constexpr double kPi = 3.14159265358979323846;

// Limits a bbox coordinate to the range 0 to limit: with a limit of 640, -3 gives 0 and 700 gives
// 640. A NaN fails both comparisons and would be returned as it is.
double clampToImage(double value, double limit)
{
    if (value < 0.0) {
        return 0.0;
    }
    return value > limit ? limit : value;
}

// Element type and size of each angle tensor, before any value is read.
void anglesCheck(const DetectionPostprocessYoloV8::TensorList& input_boxes,
                 const DetectionPostprocessYoloV8::TensorList& input_angles)
{
    // The first box tensor sets the type for all heads, because processTensors picks the byte or
    // the float path once and then reads the angles through that same type.
    const KZType type = input_boxes[0]->dataTypeGet();
    for (size_t i = 0; i < input_angles.size(); ++i) {
        const BasicTensor& angle = *input_angles[i];
        if (angle.dataTypeGet() != type) {
            KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                         std::string(kName) + "angle tensor #" + std::to_string(i) + " " + tensorDescribe(angle) +
                             " has element type " + Type2String(angle.dataTypeGet()) +
                             ", while bounding box tensor #0 has " + Type2String(type));
        }
        // An angle tensor needs one value per cell, so the expected count is the cell count of the
        // box tensor in the same slot.
        tensorElementsCheck(angle, input_boxes[i]->m_shape[1], std::string(kName) + "angle ");
    }
}

// Grid position of a cell, kept as floats because rotatedBox adds half a cell to reach the cell's
// middle.
struct Cell {
    float column;
    float row;
};

// The rotated box of one cell from its four distances and angle θ.
NMS::BoxCornerEnc rotatedBox(const float (&distance)[4], float theta, Cell cell, float stride)
{
    // The order left, top, right, bottom is the order in which decode fills the array; the
    // distances are in cells, not pixels.
    const auto [left, top, right, bottom] = distance;
    const float sin_t = std::sin(theta);
    const float cos_t = std::cos(theta);
    const float ax = cell.column + 0.5f;
    const float ay = cell.row + 0.5f;
    // Half the difference of opposite distances is the offset from the cell's middle to the box
    // centre, measured along the box's own axes. It has to be turned by theta before it can be
    // added to image coordinates.
    const float xf = (right - left) * 0.5f;
    const float yf = (bottom - top) * 0.5f;
    const float height = (top + bottom) * stride;
    const float width = (left + right) * stride;
    // Example with column 2, row 3, distances 1, 1, 3, 1 and stride 8: the middle is (2.5, 3.5)
    // and the offset (1, 0). At theta 0 the centre is x 28, y 28; at a quarter turn the offset
    // points down and gives x 20, y 36. The size is 32 wide and 16 high in both cases.
    const float cy = (ay + xf * sin_t + yf * cos_t) * stride;
    const float cx = (ax + xf * cos_t - yf * sin_t) * stride;
    // BoxCornerEnc carries no corners here: ymin and xmin hold the centre, ymax and xmax the
    // height and width. Code that reads these boxes must keep to that order.
    return {cy, cx, height, width};
}

// The upright box around a rotated one (centre y, centre x, height, width as
// rotatedBox gives it) turned by θ, for the picture test: the rotated box is
// wholly outside the picture when this one is. A negative size gives inverted
// corners, so such a box is skipped as well.
NMS::BoxCornerEnc rotatedHull(const NMS::BoxCornerEnc& box, float theta)
{
    const double height = box.ymax;
    const double width = box.xmax;
    // Tested before the half sizes are worked out, since two negative sizes would otherwise only
    // swap the corners further down.
    if (height < 0.0 || width < 0.0) {
        return {1.0f, 1.0f, 0.0f, 0.0f};
    }
    // Absolute values make the extents independent of the direction of the turn. A box 32 wide and
    // 16 high at a quarter turn gets half_x 8 and half_y 16.
    const double cos_t = std::fabs(std::cos(static_cast<double>(theta)));
    const double sin_t = std::fabs(std::sin(static_cast<double>(theta)));
    const double half_x = 0.5 * (width * cos_t + height * sin_t);
    const double half_y = 0.5 * (width * sin_t + height * cos_t);
    return {static_cast<float>(box.ymin - half_y), static_cast<float>(box.xmin - half_x),
            static_cast<float>(box.ymin + half_y), static_cast<float>(box.xmin + half_x)};
}

}  // namespace

// Runs the whole path for one frame. The decoded candidates live in members, while the survivors
// are collected in local vectors that share one index.
json DetectionPostprocessYoloV8OBB::forward(BasicTensorVector& tensors)
{
    KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlFull, "DetectionPostprocess::forward");
    reshapeTensors(tensors);
    inputDataProcess(tensors, m_boxes, m_scores, m_angles);
    std::vector<BoxCornerEnc> boxes;
    std::vector<int> class_ids;
    std::vector<float> scores;
    std::vector<float> angles;
    // With no candidate the suppression is skipped and the four local vectors stay empty, which
    // resultsPrepare turns into an empty array.
    if (!m_boxes.empty()) {
        KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlFull, "DetectionPostprocess::NonMaxSuppression");
        // The name of the side tensor tells the suppression which mode to use: the angle tag
        // followed by "_regular" when m_use_regular_nms is set, otherwise by "_agnostic". Its
        // shape is one float per candidate.
        BasicTensorVector side;
        // The side tensor borrows the angle list for the call.
        side.emplace_back(1, std::string(ResultTags::tag_angle) + (m_use_regular_nms ? "_regular" : "_agnostic"),
                          BasicTensor::shape_t{m_angles.size()}, KZ_FLT, BasicTensor::quant_params_t(),
                          m_angles.data());
        const std::vector<int> indices = NonMaxSuppressionFastCore(
            m_boxes, m_scores, m_OutputNumClasses, static_cast<float>(m_OutputConfThreshold),
            static_cast<float>(m_OutputNMSThreshold), m_max_detections, m_max_classes_per_detection, boxes, class_ids,
            scores, side);
        // The suppression fills boxes, class_ids and scores itself but not the angles, so they are
        // fetched by candidate index. With indices 7 and 2, the result angles are m_angles[7] and
        // m_angles[2], in that order.
        angles.reserve(indices.size());
        for (const int index : indices) {
            angles.push_back(m_angles[static_cast<size_t>(index)]);
        }
    }
    return resultsPrepare(boxes, class_ids, scores, angles);
}

// Sorts the nine tensors into three lists of three, brings the angle tensors to one layout and
// decodes them. The lists point into tensors, so that vector must not grow or be reordered during
// the call.
void DetectionPostprocessYoloV8OBB::inputDataProcess(BasicTensorVector& tensors, std::vector<BoxCornerEnc>& boxes,
                                                     std::vector<float>& scores, std::vector<float>& angles)
{
    KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlFull, "DetectionPostprocess::inputDataProcess");
    inputSizeCheck(tensors, 9, "YOLOv8 OBB Detection");
    // Slots start as null so that a configured id without a matching tensor can be noticed later;
    // processTensors reports a missing angle tensor by its slot number.
    TensorList input_boxes(3, nullptr);
    TensorList input_probs(3, nullptr);
    TensorList input_angles(3, nullptr);
    findPostprocessorAnglesOrder(input_angles, tensors);
    findPostprocessorInputsOrder(input_boxes, input_probs, tensors, m_OutputNumClasses, m_PostProcessorInputs,
                                 m_OutputClassIDAdjustment, m_reg_max);
    for (const BasicTensor* angle : input_angles) {
        // processTensors accepts angles only as [1, 1, N], so the other layout is changed here:
        // [1, 6400, 1] becomes [1, 1, 6400]. The order of the values does not change, as only one
        // dimension is larger than 1.
        if (angle != nullptr && angle->m_shape.size() == 3 && angle->m_shape[2] == 1) {
            // The list holds const pointers to the frame's own tensors, which this call may reshape.
            BasicTensor& tensor = tensors[static_cast<size_t>(angle - tensors.data())];
            tensor.reshapeTo({1, 1, tensor.m_shape[0] * tensor.m_shape[1]}, KZ_UNDEFINED);
        }
    }
    decodeTraceRecord(true);
    processTensors(boxes, scores, angles, input_boxes, input_probs, input_angles,
                   static_cast<float>(m_OutputConfThreshold), m_OutputNumClasses, m_model_input_width,
                   m_model_input_height, m_sigmoid_on_cls);
    decodeTraceRecord(false);
}

// Picks the angle tensors by configured id when ids are given, otherwise by shape. A slot without
// a matching id is left as the caller set it, so the list must come in with three null entries.
void DetectionPostprocessYoloV8OBB::findPostprocessorAnglesOrder(TensorList& input_angles, BasicTensorVector& tensors)
{
    // With a single class the class tensors also end in a dimension of 1 and look just like angle
    // tensors, so the shape alone cannot tell them apart.
    KZ_ASSERT(m_OutputNumClasses != 1 || !m_PostProcessorInputs.empty())
        << "PostProcessorInputs must be specified when OutputNumClasses = 1";
    if (!m_PostProcessorInputs.empty()) {
        for (const BasicTensor& tensor : tensors) {
            for (size_t slot = 0; slot < 3; ++slot) {
                const size_t position = 6 + slot;
                if (position < m_PostProcessorInputs.size() && tensor.m_id == m_PostProcessorInputs[position]) {
                    input_angles[slot] = &tensor;
                }
            }
        }
        return;
    }
    // Each entry pairs a cell count with its tensor, whichever of the two layouts the tensor has.
    std::vector<std::pair<uint64_t, const BasicTensor*>> candidates;
    for (const BasicTensor& tensor : tensors) {
        if (tensor.m_shape.size() != 3) {
            continue;
        }
        if (tensor.m_shape[1] == 1) {
            candidates.emplace_back(tensor.m_shape[2], &tensor);
        } else if (tensor.m_shape[2] == 1) {
            candidates.emplace_back(tensor.m_shape[1], &tensor);
        }
    }
    // Exactly three are needed, because the slots below are filled from candidates[0] to
    // candidates[2] with no further test.
    if (candidates.size() != 3) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE, "Mismatch in the number of angle tensors!");
    }
    // Finest grid first.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t slot = 0; slot < 3; ++slot) {
        input_angles[slot] = candidates[slot].second;
    }
}

// Works in two passes: the first checks the shapes of all heads, the second reads values. The
// output vectors are cleared only after the shape checks, and their old content is not kept.
void DetectionPostprocessYoloV8OBB::processTensors(std::vector<BoxCornerEnc>& boxes, std::vector<float>& scores,
                                                   std::vector<float>& angles, TensorList input_boxes,
                                                   TensorList input_probs, TensorList input_angles, float threshold,
                                                   int num_classes, int width, int height, bool sigmoid_on_cls)
{
    const size_t num_heads = input_boxes.size();
    if (num_heads == 0 || input_probs.size() != num_heads || input_angles.size() != num_heads) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     std::string(kName) + "needs one box, class and angle tensor per head, and at least one head");
    }
    // A negative count has to be stopped here, because it is converted to an unsigned 64-bit
    // number below and would become a huge row length.
    if (num_classes < 0) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE,
                     std::string(kName) + "the class count " + std::to_string(num_classes) + " is negative");
    }
    // Sums the cells of all heads. This is the upper limit for the candidates, since a cell yields
    // at most one box.
    uint64_t total_cells = 0;
    for (size_t i = 0; i < num_heads; ++i) {
        validateTensors(static_cast<int>(i), input_boxes[i], input_probs[i], num_classes);
        const BasicTensor* input_box = input_boxes[i];
        const BasicTensor* input_angle = input_angles[i];
        if (input_angle == nullptr) {
            KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                         std::string(kName) +
                             "postprocessor inputs specified in model JSON parameters do not match actual model "
                             "results: missing angle tensor #" +
                             std::to_string(i));
        }
        if (input_angle->m_shape.size() != 3) {
            KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                         std::string(kName) + "angle tensor #" + std::to_string(i) + " " +
                             tensorDescribe(*input_angle) + " has shape " +
                             BasicTensor::shapeStringGet(input_angle->m_shape) +
                             ", but three dimensions are needed");
        }
        // One angle per cell: the second box dimension must equal the third angle dimension, and
        // the angle's second dimension must be 1.
        KZ_ASSERT_EQ_AS(input_box->m_shape[1], input_angle->m_shape[2], "input_box->shape()[ 1 ]",
                        "input_angle->shape()[ 2 ]");
        KZ_ASSERT_EQ_AS(input_angle->m_shape[1], 1, "input_angle->shape()[ 1 ]", "1");
        total_cells += input_box->m_shape[1];
    }

    KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlDetailed, "DetectionPostprocess::processTensors");
    boxes.clear();
    scores.clear();
    angles.clear();
    boxes.reserve(total_cells);
    angles.reserve(total_cells);
    // Room for the worst case, in which all cells pass. Heads of 6400, 1600 and 400 cells with 15
    // classes give 8400 * 15 = 126000 scores.
    scores.reserve(total_cells * static_cast<uint64_t>(num_classes));

    // Box channels (at least 4) and the element types of box, class and angle tensors follow the first box tensor.
    const HeadsDecoding decoding = headsDecodingPrepare(input_boxes, input_probs, threshold, sigmoid_on_cls);
    anglesCheck(input_boxes, input_angles);
    // Step from one cell's box values to the next. Of such a row, decode reads the first 4 * bins
    // values.
    const uint64_t box_row_length = input_boxes[0]->m_shape[2];
    const int bins = decoding.bins;
    const bool quantised = decoding.quantised;
    // From here on the prepared threshold replaces the caller's value; the candidate search and
    // the score functions must both use this one.
    threshold = decoding.threshold;

    const uint64_t row_length = static_cast<uint64_t>(num_classes);
    std::vector<uint64_t> candidates;
    for (size_t i = 0; i < num_heads; ++i) {
        KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlDetailed,
                       quantised ? "DetectionPostprocess::per_tensor_quant" : "DetectionPostprocess::per_tensor_float");
        const BasicTensor& box_tensor = *input_boxes[i];
        const BasicTensor& prob_tensor = *input_probs[i];
        const BasicTensor& angle_tensor = *input_angles[i];
        const uint64_t cells = box_tensor.m_shape[1];
        const auto [stride, grid_width] = headGrid(static_cast<int>(i), cells, width, height);
        const float stride_f = static_cast<float>(stride);
        const PictureFrame picture{1.0, 1.0, static_cast<double>(width), static_cast<double>(height)};
        // One body serves both element types: the value readers and the score writer are passed
        // in, so the geometry and the skip rules cannot drift apart between the quantised and the
        // float path.
        const auto decode = [&](const auto& box_values, const auto& class_values, const auto& angle_values,
                                const auto& append_scores) {
            for (const uint64_t cell : candidates) {
                // The cell's own values first: a logistic would hide an infinite angle or class value.
                if (!valuesFinite(box_values, cell * box_row_length, 4 * static_cast<uint64_t>(bins)) ||
                    !valuesFinite(class_values, cell * row_length, row_length) ||
                    !valuesFinite(angle_values, cell, 1)) {
                    continue;
                }
                float distance[4];
                // The values of one side lie together, bins at a time, so side 2 starts at offset
                // 2 * bins. The factor 1.0f leaves the distances in cells, because rotatedBox
                // applies the stride.
                for (int side = 0; side < 4; ++side) {
                    distance[side] = sideDistance(box_values, cell * box_row_length + static_cast<uint64_t>(side * bins),
                                                  bins, 1.0f);
                }
                const float v = angle_values(cell);
                // With one bin the value already is the angle. Otherwise a logistic maps it to
                // between -π/4 and 3π/4: v = 0 gives (0.5 - 0.25) * π, about 0.785.
                const float theta =
                    bins == 1 ? v
                              : static_cast<float>(static_cast<double>(1.0f / (1.0f + std::exp(-v)) - 0.25f) * kPi);
                // Cells are numbered row by row: in a grid 80 wide, cell 165 is column 5, row 2.
                const Cell position{static_cast<float>(cell % static_cast<uint64_t>(grid_width)),
                                    static_cast<float>(cell / static_cast<uint64_t>(grid_width))};
                const NMS::BoxCornerEnc box = rotatedBox(distance, theta, position, stride_f);
                // The scores are written before the candidate is accepted, because they are part
                // of the test. The old size is remembered so that a rejected cell can be taken
                // back out.
                const size_t first_score = scores.size();
                append_scores(cell);
                // Finite inputs can still overflow in the arithmetic, so the results are tested
                // again. The picture test uses the upright hull, since the rotated box itself
                // stores a centre and a size.
                if (!boxFinite(box) || !std::isfinite(theta) ||
                    !KZ::valuesFinite(scores.data() + first_score, scores.size() - first_score) ||
                    !picture.contains(rotatedHull(box, theta))) {
                    scores.resize(first_score);  // a non-finite candidate, or one not in the image, is skipped
                    continue;
                }
                // Box and angle are added together, and only now, so that both lists stay aligned
                // with the scores.
                boxes.push_back(box);
                angles.push_back(theta);
            }
        };
        if (quantised) {
            const auto box_quant = headQuantisation(static_cast<int>(i), true, box_tensor);
            const auto prob_quant = headQuantisation(static_cast<int>(i), false, prob_tensor);
            const auto angle_quant = tensorQuantGet(angle_tensor, std::string(kName) + "angle ");
            // Converting the threshold once lets the search compare raw bytes instead of
            // dequantising all class values. The 16-bit type can also hold a limit above 255,
            // which no byte reaches.
            const uint16_t quant_threshold = quantisedThreshold(threshold, prob_quant.first, prob_quant.second);
            const uint8_t* classes = prob_tensor.data<uint8_t>();
            candidateCellsFind(classes, cells, row_length, quant_threshold, candidates);
            // sigmoid_on_cls selects the variant that applies no sigmoid, here and in the float
            // branch.
            const auto score_fn = sigmoid_on_cls ? no_sigmoid_probs_quant : sigmoid_probs_quant;
            decode(ByteValues{box_tensor.data<uint8_t>(), box_quant.first, box_quant.second},
                   ByteValues{classes, prob_quant.first, prob_quant.second},
                   ByteValues{angle_tensor.data<uint8_t>(), angle_quant.first, angle_quant.second},
                   [&](uint64_t cell) {
                       score_fn(cell, classes, scores, prob_quant.first, prob_quant.second, quant_threshold,
                                num_classes, num_classes);
                   });
        } else {
            const float* classes = prob_tensor.data<float>();
            candidateCellsFind(classes, cells, row_length, threshold, candidates);
            const auto score_fn = sigmoid_on_cls ? no_sigmoid_probs : sigmoid_probs;
            decode(FloatValues{box_tensor.data<float>()}, FloatValues{classes}, FloatValues{angle_tensor.data<float>()},
                   [&](uint64_t cell) { score_fn(cell, classes, scores, threshold, num_classes, num_classes); });
        }
    }
}

// Builds one JSON object per detection. The four vectors are read with the same index and without
// a size check, so they must have equal lengths, as forward provides.
json DetectionPostprocessYoloV8OBB::resultsPrepare(const std::vector<BoxCornerEnc>& boxes,
                                                   const std::vector<int>& class_ids, const std::vector<float>& scores,
                                                   const std::vector<float>& angles)
{
    const auto [scale_x, scale_y] = boxScalesGet();
    const double width = static_cast<double>(m_model_input_width);
    const double height = static_cast<double>(m_model_input_height);
    json::array_t result;
    result.reserve(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        const BoxCornerEnc& box = boxes[i];  // centre y, centre x, height, width
        const float half_w = box.xmax * 0.5f;
        const float half_h = box.ymax * 0.5f;
        json::object_t detection;
        // Centre and size become left, top, right and bottom, are scaled and then limited to the
        // model input size. With scale 1 and width 640, a box centred at x 630 and 40 wide runs
        // from 610 to 640 instead of 650. The angle is not applied here but reported separately.
        detection.emplace(ResultTags::tag_bbox,
                          json::array_t{clampToImage((box.xmin - half_w) * scale_x, width),
                                        clampToImage((box.ymin - half_h) * scale_y, height),
                                        clampToImage((box.xmin + half_w) * scale_x, width),
                                        clampToImage((box.ymin + half_h) * scale_y, height)});
        detection.emplace(ResultTags::tag_category_id, class_ids[i]);
        detection.emplace(ResultTags::tag_label, labelGet(class_ids[i]));
        detection.emplace(ResultTags::tag_score, static_cast<double>(scores[i]));
        detection.emplace(ResultTags::tag_angle, static_cast<double>(angles[i]));
        result.emplace_back(std::move(detection));
    }
    return json(std::move(result));
}

}  // namespace KZ
