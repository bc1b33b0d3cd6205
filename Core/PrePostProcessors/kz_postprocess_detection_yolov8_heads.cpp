// The split-head steps of the YOLOv8 decoder: pairing box and class tensors,
// checking each head, and decoding the cells that pass the threshold.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "Core/PrePostProcessors/kz_postprocess_checks.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8_cells.h"
#include "Core/PrePostProcessors/kz_postprocess_finite_candidates.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_assert.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

// Turns pairs of box and class tensors into pixel boxes and per-class scores. inputDataProcess
// sends a single tensor to the concatenated decoder; otherwise it pairs the tensors by id or by
// shape and passes the pairs to processTensors. That method validates every head before reading
// values, moves the threshold into the domain of the class values, then for each head finds
// candidate cells and decodes just those. The order matters: the later steps index shapes and data
// without checking them again. Boxes, scores and the returned cell indices grow in step, so a
// skipped candidate must leave no trace in any of them.
constexpr const char kPostprocessorName[] = "YOLOv8 Detection Postprocessor: ";

std::string headTensorName(int head, bool box)
{
    return std::string(box ? "bounding box tensor #" : "probability tensor #") + std::to_string(head);
}

// Being noreturn, it lets callers go on after a failed check as if the condition held, with no
// fallback value to return.
[[noreturn]] void headError(KZErrorID id, int head, bool box, const std::string& problem)
{
    KZ_ERROR_ADD(ERROR, id, kPostprocessorName + headTensorName(head, box) + " " + problem);
}

// Shape [.., cells, channels, ..] with data for cells * channels elements.
void headTensorDataCheck(int head, bool box, const BasicTensor& tensor)
{
    // The size comes first because the lines below index dimensions 1 and 2.
    if (tensor.m_shape.size() < 3) {
        headError(ERR_INCONSISTENT_DATA, head, box,
                  "has shape " + BasicTensor::shapeStringGet(tensor.m_shape) + ", but three dimensions are needed");
    }
    uint64_t needed = 0;
    // The product is tested for overflow, since a wrapped value could look small enough to fit
    // m_linear_size and let later reads run past the data.
    if (__builtin_mul_overflow(tensor.m_shape[1], tensor.m_shape[2], &needed) || needed > tensor.m_linear_size) {
        headError(ERR_INCONSISTENT_DATA, head, box,
                  "holds " + std::to_string(tensor.m_linear_size) + " elements, fewer than its shape " +
                      BasicTensor::shapeStringGet(tensor.m_shape) + " needs");
    }
    // A head of zero cells needs no data, so a null pointer is an error only when there is
    // something to read.
    if (needed > 0 && tensor.m_data == nullptr) {
        headError(ERR_INCONSISTENT_DATA, head, box, "has no data");
    }
}

}  // namespace

namespace yolov8_cells {

// Reads input_boxes[0] and dimension 2 of each tensor unchecked, so the lists must be non-empty,
// equally long and already through validateTensors. Class channel counts are not compared here
// because validateTensors has matched them to the expected total.
void headsConsistencyCheck(const DetectionPostprocessYoloV8::TensorList& input_boxes,
                           const DetectionPostprocessYoloV8::TensorList& input_probs)
{
    const BasicTensor& first = *input_boxes[0];
    const KZType type = first.dataTypeGet();
    const uint64_t channels = first.m_shape[2];
    // Fewer than 4 channels would give zero bins per side, and the row could not hold left, top,
    // right and bottom.
    if (channels < 4) {
        headError(ERR_INCONSISTENT_DATA, 0, true,
                  "has " + std::to_string(channels) + " channels, fewer than the 4 box distances");
    }
    for (size_t i = 0; i < input_boxes.size(); ++i) {
        const int head = static_cast<int>(i);
        if (input_boxes[i]->m_shape[2] != channels) {
            headError(ERR_INCONSISTENT_DATA, head, true,
                      "has " + std::to_string(input_boxes[i]->m_shape[2]) + " channels, while " +
                          headTensorName(0, true) + " has " + std::to_string(channels));
        }
        // processTensors picks the float or the byte path once, from the first box tensor, and
        // then reads every head through that type. A head of another type must therefore be
        // stopped here.
        for (const bool box : {true, false}) {
            const BasicTensor& tensor = box ? *input_boxes[i] : *input_probs[i];
            if (tensor.dataTypeGet() != type) {
                headError(ERR_INCONSISTENT_DATA, head, box,
                          std::string("has element type ") + Type2String(tensor.dataTypeGet()) + ", while " +
                              headTensorName(0, true) + " has " + Type2String(type));
            }
        }
    }
}

std::pair<double, double> headQuantisation(int head, bool box, const BasicTensor& tensor)
{
    // This must precede front(), which is undefined on an empty vector.
    if (tensor.m_quant_params.m_scales.empty()) {
        headError(ERR_INCONSISTENT_DATA, head, box, "has no quantisation parameters");
    }
    tensor.quantScalesCheck(kPostprocessorName);
    // Just the first entry is used: one scale and zero point serve the whole tensor. The zero
    // point is widened to double so that byte minus zero can go negative without integer wrap.
    const auto& entry = tensor.m_quant_params.m_scales.front();
    return {entry.m_scale, static_cast<double>(entry.m_zero)};
}

// Takes the cells as squares covering the input, so the stride is the square root of the pixels
// per cell. For 6400 cells on 640x640, 409600 / 6400 = 64, the stride is 8 and the grid width 640
// / 8 = 80.
std::pair<int, int> headGrid(int head, uint64_t cells, int width, int height)
{
    // Widened before multiplying, so that large input sizes do not overflow int.
    const float area = static_cast<float>(static_cast<int64_t>(width) * height);
    const float stride = std::sqrt(area / static_cast<float>(cells));
    // Zero cells make the quotient infinite, or NaN when the area is zero too, and a negative area
    // gives a NaN root. All of these fail this range test, which also keeps the cast to int below
    // defined.
    const bool stride_ok = stride >= 1.0f && stride < static_cast<float>(std::numeric_limits<int>::max());
    const int stride_int = stride_ok ? static_cast<int>(stride) : 0;
    const int grid_width = stride_ok ? width / stride_int : 0;
    // Catches a rejected stride and also one larger than the width: one cell on an 8x800 input
    // gives stride 80 and 8 / 80 = 0 columns. cellBoxDecode relies on this, as it divides by the
    // grid width.
    if (grid_width <= 0) {
        headError(ERR_INCONSISTENT_DATA, head, true,
                  "has " + std::to_string(cells) + " cells, which give no grid on a model input of " +
                      std::to_string(width) + "x" + std::to_string(height));
    }
    return {stride_int, grid_width};
}

HeadsDecoding headsDecodingPrepare(const DetectionPostprocessYoloV8::TensorList& input_boxes,
                                   const DetectionPostprocessYoloV8::TensorList& input_probs, float threshold,
                                   bool sigmoid_on_cls)
{
    HeadsDecoding decoding{};
    // Read before the consistency check, so validateTensors must already have confirmed three
    // dimensions.
    const uint64_t box_row_length = input_boxes[0]->m_shape[2];
    // A row that is not a multiple of 4 is rounded down: 66 channels give 16 bins and the last 2
    // values go unused. Rows are still stepped by their full length.
    decoding.bins = static_cast<int>(std::min<uint64_t>(box_row_length / 4, std::numeric_limits<int>::max()));
    decoding.threshold = threshold;
    // The sigmoid is increasing, so comparing logits selects the same classes as comparing
    // probabilities and saves an exponential per value. A threshold of 0.25 becomes -ln(1 / 0.25 -
    // 1) = -ln 3, about -1.10. The clamp keeps the result finite at the ends: 0 would otherwise
    // divide by zero and 1 would take the logarithm of 0.
    if (!sigmoid_on_cls) {
        // Class values are logits: compare them with the threshold's logit.
        const float p = std::clamp(threshold, 1e-8f, 0.9999999f);
        decoding.threshold = -std::log(1.0f / p - 1.0f);
    }
    decoding.quantised = input_boxes[0]->data<uint8_t>() != nullptr;
    if (!decoding.quantised && input_boxes[0]->data<float>() == nullptr) {
        KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, "DetectionPostprocess: input boxes tensor type is unknown");
    }
    // Must run before returning: a bin count of 0 from a row that is too short is rejected here.
    headsConsistencyCheck(input_boxes, input_probs);
    return decoding;
}

}  // namespace yolov8_cells

namespace {

using namespace yolov8_cells;

// What stays constant over the cells of one head. The stride and grid width come from headGrid, so
// both are at least 1.
struct HeadGeometry {
    int stride;
    int grid_width;
    int bins;
    // Step between cells in the box data; it can exceed 4 * bins when the channel count is not a
    // multiple of 4.
    uint64_t box_row_length;
    // Multiplies the raw box values before the clamp or the softmax, so with several bins it
    // sharpens or flattens the distribution rather than scaling the distance.
    float box_scale;
    // Position of the anchor point inside its cell, in cells: 0.5 is the centre, 0 the top-left
    // corner.
    float grid_offset;
};

// Measures four distances from the cell's anchor point and converts them to corners in pixels.
// With stride 8, grid width 80 and offset 0.5, cell 165 is column 5, row 2. Distances left 1, top
// 2, right 3, bottom 2 give cx = (5 + 0.5 + 1) * 8 = 52 and w = 32, so x runs from 36 to 68; cy =
// 20 and h = 32, so y runs from 4 to 36.
template <typename Values>
NMS::BoxCornerEnc cellBoxDecode(const Values& box_values, uint64_t cell, const HeadGeometry& geometry)
{
    const uint64_t row_start = cell * geometry.box_row_length;
    std::array<float, 4> distance{};  // left, top, right, bottom
    for (int side = 0; side < 4; ++side) {
        distance[side] = sideDistance(box_values, row_start + static_cast<uint64_t>(side * geometry.bins),
                                      geometry.bins, geometry.box_scale);
    }
    const auto [left, top, right, bottom] = distance;
    const float column = static_cast<float>(cell % static_cast<uint64_t>(geometry.grid_width));
    const float row = static_cast<float>(cell / static_cast<uint64_t>(geometry.grid_width));
    const float stride = static_cast<float>(geometry.stride);
    // The anchor point is not the box centre: the centre shifts by half the difference between
    // opposite distances.
    const float cx = (column + geometry.grid_offset + (right - left) / 2) * stride;
    const float w = (left + right) * stride;
    const float cy = (row + geometry.grid_offset + (bottom - top) / 2) * stride;
    const float h = (top + bottom) * stride;
    const float half_w = static_cast<float>(w * 0.5);
    const float half_h = static_cast<float>(h * 0.5);
    // The corner order is ymin, xmin, ymax, xmax, with y first.
    return NMS::BoxCornerEnc{cy - half_h, cx - half_w, cy + half_h, cx + half_w};
}

}  // namespace

// The lists receive pointers into `tensors`, which must outlive them and must not be resized while
// they are in use.
void DetectionPostprocessYoloV8::findPostprocessorInputsOrder(TensorList& input_boxes, TensorList& input_probs,
                                                              const BasicTensorVector& tensors, int num_classes,
                                                              const std::vector<int32_t>& input_ids,
                                                              int extra_channels, int reg_max)
{
    const int64_t box_tensor_shape = 4 * static_cast<int64_t>(reg_max);
    const int64_t prob_tensor_shape = static_cast<int64_t>(num_classes) + extra_channels;
    // With equal channel counts, such as 16 bins and 64 class channels, shape cannot tell a box
    // tensor from a class tensor, so ids are required.
    KZ_ASSERT(prob_tensor_shape != box_tensor_shape || !input_ids.empty())
        << "PostProcessorInputs must be specified when OutputNumClasses = " << box_tensor_shape;
    const size_t heads = input_boxes.size();
    if (input_probs.size() != heads) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     std::string(kPostprocessorName) + "the probability tensor list has " +
                         std::to_string(input_probs.size()) + " entries for " + std::to_string(heads) + " heads");
    }

    if (!input_ids.empty()) {
        // Ids beyond two per head are ignored, which keeps the index into input_probs in range.
        const size_t positions = std::min(input_ids.size(), 2 * heads);
        for (const BasicTensor& tensor : tensors) {
            for (size_t i = 0; i < positions; ++i) {
                // An id that matches no tensor leaves its slot as the caller set it;
                // inputDataProcess fills the slots with null, which validateTensors then reports.
                // The loop does not stop at a match, so an id listed twice fills both slots.
                if (tensor.m_id == input_ids[i]) {
                    (i < heads ? input_boxes[i] : input_probs[i - heads]) = &tensor;
                }
            }
        }
        return;
    }

    struct Candidate {
        const BasicTensor* tensor;
        uint64_t cells;
    };
    std::vector<Candidate> box_candidates;
    std::vector<Candidate> prob_candidates;
    const auto channels_are = [](uint64_t channels, int64_t expected) {
        // The sign test keeps a negative expected count from turning into a huge unsigned number
        // in the comparison.
        return expected >= 0 && channels == static_cast<uint64_t>(expected);
    };
    for (const BasicTensor& tensor : tensors) {
        if (tensor.m_shape.size() < 3) {
            continue;
        }
        if (channels_are(tensor.m_shape[2], box_tensor_shape)) {
            box_candidates.push_back({&tensor, tensor.m_shape[1]});
        } else if (channels_are(tensor.m_shape[2], prob_tensor_shape)) {
            prob_candidates.push_back({&tensor, tensor.m_shape[1]});
        }
    }
    // Finest grid (smallest stride) first.
    const auto more_cells = [](const Candidate& a, const Candidate& b) { return a.cells > b.cells; };
    // Box and class tensors are paired purely by rank after these sorts. Stability keeps heads of
    // equal cell count in tensor order in both lists, so they still pair in the order the model
    // delivers them.
    std::stable_sort(box_candidates.begin(), box_candidates.end(), more_cells);
    std::stable_sort(prob_candidates.begin(), prob_candidates.end(), more_cells);
    // Tensors of any other channel count were passed over, so an unrelated output does no harm as
    // long as exactly one box and one class tensor per head remain.
    if (box_candidates.size() != heads || prob_candidates.size() != heads) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE, "Mismatch in the number of box/prob tensors!");
    }
    for (size_t i = 0; i < heads; ++i) {
        input_boxes[i] = box_candidates[i].tensor;
        input_probs[i] = prob_candidates[i].tensor;
    }
}

std::pair<int, int> DetectionPostprocessYoloV8::headGridGet(int head, uint64_t cells, int width, int height)
{
    return headGrid(head, cells, width, height);
}

// Null tests come before the dereferences, and the data checks before the shape comparisons, which
// index dimensions 1 and 2.
void DetectionPostprocessYoloV8::validateTensors(int head, const BasicTensor* input_box, const BasicTensor* input_prob,
                                                 int total_num_classes)
{
    const std::string mismatch =
        std::string(kPostprocessorName) +
        "postprocessor inputs specified in model JSON parameters do not match actual model results: ";
    if (input_box == nullptr) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, mismatch + "missing bounding box tensor #" + std::to_string(head));
    }
    if (input_prob == nullptr) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, mismatch + "missing probability tensor #" + std::to_string(head));
    }
    headTensorDataCheck(head, true, *input_box);
    headTensorDataCheck(head, false, *input_prob);
    KZ_ASSERT_EQ_AS(input_box->m_shape[1], input_prob->m_shape[1], "input_box->shape()[ 1 ]",
                    "input_prob->shape()[ 1 ]");
    KZ_ASSERT_EQ_AS(input_prob->m_shape[2], total_num_classes, "input_prob->shape()[ 2 ]", "total_num_classes");
}

// Pushes a value for each class even below the threshold, so that scores keeps a fixed num_classes
// per box. A cell that became a candidate only through an extra channel gets a row of zeros.
void DetectionPostprocessYoloV8::no_sigmoid_probs(uint64_t cell, const float* data, std::vector<float>& scores,
                                                  float threshold, int row_length, int num_classes)
{
    const float* row = data + cell * static_cast<uint64_t>(row_length);
    for (int c = 0; c < num_classes; ++c) {
        scores.push_back(row[c] >= threshold ? row[c] : 0.0f);
    }
}

// The threshold here is a logit, compared with the raw value; only passing values pay for the
// exponential. With threshold -1.10, a value of 0 yields 0.5 and a value of -2 yields 0.
void DetectionPostprocessYoloV8::sigmoid_probs(uint64_t cell, const float* data, std::vector<float>& scores,
                                               float threshold, int row_length, int num_classes)
{
    const float* row = data + cell * static_cast<uint64_t>(row_length);
    for (int c = 0; c < num_classes; ++c) {
        scores.push_back(row[c] >= threshold ? 1.0f / (1.0f + std::exp(-row[c])) : 0.0f);
    }
}

// The threshold is 16 bits wide so that it can be 256, which no byte reaches. With scale 1/256,
// zero point 0 and threshold 64, byte 128 yields 0.5 and byte 63 yields 0.
void DetectionPostprocessYoloV8::no_sigmoid_probs_quant(uint64_t cell, const uint8_t* data, std::vector<float>& scores,
                                                        double scale, double zero, uint16_t threshold, int row_length,
                                                        int num_classes)
{
    const uint8_t* row = data + cell * static_cast<uint64_t>(row_length);
    for (int c = 0; c < num_classes; ++c) {
        scores.push_back(row[c] >= threshold ? static_cast<float>((row[c] - zero) * scale) : 0.0f);
    }
}

// Dequantising gives a logit, not a probability, so the sigmoid follows; the threshold must have
// been quantised from the logit threshold.
void DetectionPostprocessYoloV8::sigmoid_probs_quant(uint64_t cell, const uint8_t* data, std::vector<float>& scores,
                                                     double scale, double zero, uint16_t threshold, int row_length,
                                                     int num_classes)
{
    const uint8_t* row = data + cell * static_cast<uint64_t>(row_length);
    for (int c = 0; c < num_classes; ++c) {
        const float logit = static_cast<float>((row[c] - zero) * scale);
        scores.push_back(row[c] >= threshold ? 1.0f / (1.0f + std::exp(-logit)) : 0.0f);
    }
}

// The lists and the threshold are taken by value, and the threshold is overwritten with its
// class-domain form below. Failures up to and including validateTensors are raised before the
// output vectors are cleared.
std::vector<std::vector<uint64_t>> DetectionPostprocessYoloV8::processTensors(
    std::vector<BoxCornerEnc>& boxes, std::vector<float>& scores, TensorList input_boxes, TensorList input_probs,
    float threshold, int num_classes, int width, int height, bool sigmoid_on_cls, int extra_channels,
    float grid_offset, std::vector<float> box_scales)
{
    const size_t num_heads = input_boxes.size();
    KZ_ASSERT(box_scales.size() == 0 || box_scales.size() == num_heads)
        << "YOLOv8 Detection Postprocessor: OutputYoloBoxScales should have size 0 or " << num_heads
        << ", but instead it is " << box_scales.size();
    if (num_heads == 0) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                     std::string(kPostprocessorName) + "the model output holds no heads to decode");
    }
    if (input_probs.size() != num_heads) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     kPostprocessorName + std::to_string(input_probs.size()) + " probability tensors for " +
                         std::to_string(num_heads) + " bounding box tensors");
    }
    // Every class row must hold the num_classes scores that are read from it.
    int total_num_classes = 0;
    // The extra channels lengthen each class row, so the sum is the row length. Rejecting
    // negatives separately matters: -1 classes with 2 extra channels would add up to a plausible
    // 1.
    if (num_classes < 0 || extra_channels < 0 || __builtin_add_overflow(num_classes, extra_channels, &total_num_classes)) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE,
                     std::string(kPostprocessorName) + "the class count " + std::to_string(num_classes) +
                         " and the extra channel count " + std::to_string(extra_channels) +
                         " must be non-negative and fit a class row");
    }
    uint64_t total_cells = 0;
    // All heads are validated before any is decoded, because headsDecodingPrepare looks across all
    // of them.
    for (size_t i = 0; i < num_heads; ++i) {
        validateTensors(static_cast<int>(i), input_boxes[i], input_probs[i], total_num_classes);
        total_cells += input_boxes[i]->m_shape[1];
    }

    KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlDetailed, "DetectionPostprocess::processTensors");
    boxes.clear();
    scores.clear();
    // Room for the worst case, in which every cell yields a box, so appending does not reallocate.
    boxes.reserve(total_cells);
    scores.reserve(total_cells * static_cast<uint64_t>(num_classes));
    std::vector<std::vector<uint64_t>> cells_per_head(num_heads);

    const HeadsDecoding decoding = headsDecodingPrepare(input_boxes, input_probs, threshold, sigmoid_on_cls);
    const uint64_t box_row_length = input_boxes[0]->m_shape[2];
    const int bins = decoding.bins;
    const bool quantised = decoding.quantised;
    // From here on the threshold is a logit when the class values are logits.
    threshold = decoding.threshold;

    std::vector<uint64_t> candidates;
    for (size_t i = 0; i < num_heads; ++i) {
        KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlDetailed,
                       quantised ? "DetectionPostprocess::per_tensor_quant" : "DetectionPostprocess::per_tensor_float");
        const BasicTensor& box_tensor = *input_boxes[i];
        const BasicTensor& prob_tensor = *input_probs[i];
        const uint64_t cells = box_tensor.m_shape[1];
        const auto [stride, grid_width] = headGrid(static_cast<int>(i), cells, width, height);
        const HeadGeometry geometry{stride,         grid_width,
                                    bins,           box_row_length,
                                    box_scales.empty() ? 1.0f : box_scales[i], grid_offset};
        std::vector<uint64_t>& head_cells = cells_per_head[i];
        const uint64_t class_row_length = static_cast<uint64_t>(total_num_classes);
        // Shared by the float and byte paths, which differ in how values are read and scores
        // appended. It walks `candidates`, so candidateCellsFind must have run for this head
        // first.
        const auto decode = [&](const auto& box_values, const auto& class_values, const auto& append_scores) {
            head_cells.reserve(candidates.size());
            for (const uint64_t cell : candidates) {
                // The cell's own values first: a clamp at 0 or a logistic would hide an infinity among them.
                if (!valuesFinite(box_values, cell * box_row_length, 4 * static_cast<uint64_t>(bins)) ||
                    !valuesFinite(class_values, cell * class_row_length, class_row_length)) {
                    continue;
                }
                const NMS::BoxCornerEnc box = cellBoxDecode(box_values, cell, geometry);
                const size_t first_score = scores.size();
                append_scores(cell);
                // Finite inputs can still overflow when multiplied by the box scale or the stride,
                // so the decoded results are checked again.
                if (!boxFinite(box) || !valuesFinite(scores.data() + first_score, scores.size() - first_score)) {
                    scores.resize(first_score);  // a non-finite candidate is skipped
                    continue;
                }
                // Holds because no side distance is negative: one bin is clamped at 0, and several
                // bins average the indices 0 to bins - 1.
                KZ_ASSERT_LE(box.ymin, box.ymax);
                KZ_ASSERT_LE(box.xmin, box.xmax);
                boxes.push_back(box);
                // Recorded only together with a box, so the n-th box overall belongs to the n-th
                // cell index counted across the heads in order.
                head_cells.push_back(cell);
            }
        };
        if (quantised) {
            const std::pair<double, double> box_quant = headQuantisation(static_cast<int>(i), true, box_tensor);
            const std::pair<double, double> prob_quant = headQuantisation(static_cast<int>(i), false, prob_tensor);
            const double prob_scale = prob_quant.first;
            const double prob_zero = prob_quant.second;
            // Each head has its own class scale and zero point, so the byte threshold is worked
            // out per head.
            const uint16_t quant_threshold = quantisedThreshold(threshold, prob_scale, prob_zero);
            const uint8_t* classes = prob_tensor.data<uint8_t>();
            // The whole row takes part, extra channels included, while the scores cover only the
            // first num_classes values.
            candidateCellsFind(classes, cells, static_cast<uint64_t>(total_num_classes), quant_threshold, candidates);
            // sigmoid_on_cls means the values are already probabilities, hence the variant that
            // applies no sigmoid.
            const auto score_fn = sigmoid_on_cls ? no_sigmoid_probs_quant : sigmoid_probs_quant;
            decode(ByteValues{box_tensor.data<uint8_t>(), box_quant.first, box_quant.second},
                   ByteValues{classes, prob_scale, prob_zero}, [&](uint64_t cell) {
                       score_fn(cell, classes, scores, prob_scale, prob_zero, quant_threshold, total_num_classes,
                                num_classes);
                   });
        } else {
            const float* classes = prob_tensor.data<float>();
            candidateCellsFind(classes, cells, static_cast<uint64_t>(total_num_classes), threshold, candidates);
            const auto score_fn = sigmoid_on_cls ? no_sigmoid_probs : sigmoid_probs;
            decode(FloatValues{box_tensor.data<float>()}, FloatValues{classes}, [&](uint64_t cell) {
                score_fn(cell, classes, scores, threshold, total_num_classes, num_classes);
            });
        }
    }
    return cells_per_head;
}

void DetectionPostprocessYoloV8::inputDataProcess(BasicTensorVector& tensors, std::vector<BoxCornerEnc>& boxes,
                                                  std::vector<float>& scores)
{
    KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlFull, "DetectionPostprocess::inputDataProcess");
    if (tensors.size() == 1) {
        inputDataProcessBaseline(tensors, boxes, scores);
        return;
    }
    // Integer division leaves room for one unrelated output: 7 tensors give 3 heads. No tensors
    // give 0 heads, which processTensors rejects.
    const size_t heads = tensors.size() / 2;
    // Null entries mark heads for which no tensor was found, which validateTensors turns into an
    // error.
    TensorList input_boxes(heads, nullptr);
    TensorList input_probs(heads, nullptr);
    findPostprocessorInputsOrder(input_boxes, input_probs, tensors, m_OutputNumClasses, m_PostProcessorInputs,
                                 m_OutputClassIDAdjustment, m_reg_max);
    decodeTraceRecord(true);
    // m_OutputClassIDAdjustment serves as the extra channel count, and must be the same value here
    // as in the pairing above, or the class row length checked would differ from the one matched.
    processTensors(boxes, scores, input_boxes, input_probs, static_cast<float>(m_OutputConfThreshold),
                   m_OutputNumClasses, m_model_input_width, m_model_input_height, m_sigmoid_on_cls,
                   m_OutputClassIDAdjustment, m_grid_offset, m_box_scales);
    decodeTraceRecord(false);
}

}  // namespace KZ
