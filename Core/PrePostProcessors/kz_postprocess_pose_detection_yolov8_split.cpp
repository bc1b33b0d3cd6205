// The YOLOv8 pose decoder's split layout: box and class outputs per head,
// decoded as the YOLOv8 detector decodes them, plus one keypoint output for
// all heads or one per head.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8.h"
#include "Core/PrePostProcessors/kz_postprocess_finite_candidates.h"
#include "Core/PrePostProcessors/kz_postprocess_pose_detection_yolov8.h"
#include "Core/PrePostProcessors/kz_postprocess_pose_detection_yolov8_values.h"
#include "Utilities/kz_assert.h"

namespace KZ {

namespace {

// Decodes the layout in which boxes, class scores and keypoints arrive as separate outputs for up
// to three heads. The keypoint outputs are found first, by id or by shape, and a plan is made for
// each head that says where its keypoint rows begin. The detector's decoder then fills m_boxes and
// m_scores and reports which grid cells passed, and keypoints are read for just those cells. Poses
// are appended head by head in the order of the reported cells, which is what pairs pose i with
// box i. A final pass removes candidates with non-finite keypoints from all three lists.
constexpr size_t kHeads = 3;
constexpr size_t kFirstKeypointEntry = 6;  // PostProcessorInputs: 3 box ids, 3 class ids, then keypoint ids

constexpr const char kName[] = "PoseDetectionYoloV8 postprocessor: ";

std::string outputText(const BasicTensor& output)
{
    return "keypoint output '" + output.m_name + "' (id " + std::to_string(output.m_id) + ")";
}

// The keypoint outputs agree in element type and row length, and rows hold
// every value read from them.
uint64_t keypointRowLengthGet(const PosePostprocessYoloV8::TensorList& kpts, uint64_t values_read)
{
    const BasicTensor& first = *kpts.front();
    const uint64_t row_length = first.m_shape[2];
    // Only rows that are too short are refused here. The row length returned is the real one,
    // because it is the distance between rows when indexing, even if fewer values are read from
    // each.
    if (row_length < values_read) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                     kName + outputText(first) + " has rows of " + std::to_string(row_length) + " values, but " +
                         std::to_string(values_read) + " keypoint values are read from each");
    }
    for (const BasicTensor* output : kpts) {
        if (output->dataTypeGet() != first.dataTypeGet()) {
            KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                         kName + outputText(*output) + " has element type " + Type2String(output->dataTypeGet()) +
                             ", while " + outputText(first) + " has " + Type2String(first.dataTypeGet()));
        }
        if (output->m_shape[2] != row_length) {
            KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                         kName + outputText(*output) + " has rows of " + std::to_string(output->m_shape[2]) +
                             " values, while " + outputText(first) + " has " + std::to_string(row_length));
        }
    }
    return row_length;
}

// The output holds rows_needed rows of row_length values.
void keypointRowsCheck(const BasicTensor& output, size_t head, uint64_t rows_needed, uint64_t row_length)
{
    uint64_t values = 0;
    // The product is tested for overflow before the comparison, since a wrapped value could look
    // small enough to fit.
    if (__builtin_mul_overflow(rows_needed, row_length, &values) || values > output.m_linear_size) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                     kName + outputText(output) + " holds " + std::to_string(output.m_linear_size) +
                         " values, but head " + std::to_string(head) + " reads " + std::to_string(rows_needed) +
                         " rows of " + std::to_string(row_length));
    }
}

float logistic(float value)
{
    // Computed in double, where an input of -100 still gives a tiny positive result before
    // rounding to float. An exponential that overflows to infinity simply yields 0, and an input
    // of 0 yields 0.5.
    return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(value))));
}

float clampToImage(float value, int limit)
{
    // The limit itself is allowed, so x may equal the image width. Infinities end up on a border,
    // whereas NaN passes through both comparisons unchanged.
    return std::min(std::max(value, 0.0f), static_cast<float>(limit));
}

}  // namespace

void PosePostprocessYoloV8::findPostprocessorKptsInput(BasicTensorVector& tensors, TensorList& kpts) const
{
    const uint64_t values = keypointValuesGet();
    const int64_t expected_shape_2 =
        values > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? -1 : static_cast<int64_t>(values);
    // Without ids the outputs are told apart by their last dimension. With 17 keypoints of 3
    // values and 51 classes, a class output would look just like a keypoint output, so ids are
    // required in that case.
    KZ_ASSERT(m_OutputNumClasses != expected_shape_2 || !m_PostProcessorInputs.empty())
        << "PostProcessorInputs must be specified when OutputNumClasses = " << expected_shape_2;

    if (!m_PostProcessorInputs.empty()) {
        for (const BasicTensor& tensor : tensors) {
            // The minimum keeps the iterator within a list of fewer than six entries; the search
            // range is then empty and no output matches.
            const auto first = m_PostProcessorInputs.begin() + static_cast<long>(std::min(kFirstKeypointEntry, m_PostProcessorInputs.size()));
            if (std::find(first, m_PostProcessorInputs.end(), tensor.m_id) != m_PostProcessorInputs.end()) {
                kpts.push_back(&tensor);
            }
        }
        // The list may still be empty here if no tensor has a listed id; processKZOutput tests for
        // that.
        return;
    }
    std::vector<std::pair<const BasicTensor*, uint64_t>> found;
    for (const BasicTensor& tensor : tensors) {
        if (tensor.m_shape.size() >= 3 && tensor.m_shape[2] == values) {
            found.emplace_back(&tensor, tensor.m_shape[1]);
        }
    }
    // Outputs for grids of 80x80, 40x40 and 20x20 come out with 6400, 1600 and 400 rows in that
    // order. The order matters because processKZOutput assigns outputs to heads by position.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (found.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE, "No output tensor found for keypoints");
    }
    for (const auto& entry : found) {
        kpts.push_back(entry.first);
    }
}

void PosePostprocessYoloV8::processKZOutput(BasicTensorVector& input)
{
    // Three box and three class outputs plus either one shared keypoint output or three separate
    // ones make 7 or 9.
    KZ_ASSERT(input.size() == 7 || input.size() == 9);
    if (!m_PostProcessorInputs.empty()) {
        KZ_ASSERT(m_PostProcessorInputs.size() == 7 || m_PostProcessorInputs.size() == 9);
    }
    TensorList input_kpts;
    findPostprocessorKptsInput(input, input_kpts);
    if (input_kpts.empty()) {
        // Heads are matched to keypoint outputs modulo their number.
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE,
                     std::string(kName) +
                         "no output tensor has an id named by PostProcessorInputs for keypoints (entries 7 on)");
    }
    TensorList input_boxes(kHeads, nullptr);
    TensorList input_probs(kHeads, nullptr);
    DetectionPostprocessYoloV8::findPostprocessorInputsOrder(input_boxes, input_probs, input, m_OutputNumClasses,
                                                             m_PostProcessorInputs, m_OutputClassIDAdjustment,
                                                             m_reg_max);

    // Everything the keypoints need is checked before anything is decoded.
    const uint64_t values_read = keypointValuesGet();
    KZ_ASSERT_IMPL(2, KZ_SOFT_HANDLER,
                   ::KZ::AssertCheckResult<2>::CompareHelperEQ(input_kpts[0]->m_shape[2], values_read,
                                                              "input_kpts[ 0 ]->shape()[ 2 ]",
                                                              "m_output_shape_per_landmark * m_num_landmarks"));
    const uint64_t row_length = keypointRowLengthGet(input_kpts, values_read);
    const int width = m_model_input_width;
    const int height = m_model_input_height;
    struct HeadPlan {
        float stride;
        uint64_t grid_width;
        const BasicTensor* output;
        uint64_t first_row;  // row of the head's cell 0 in its keypoint output
    };
    std::vector<HeadPlan> plans;
    // The difference of these two counters is the head's first row in its own output. For heads of
    // 6400, 1600 and 400 cells, one shared output gives first rows 0, 6400 and 8000, while three
    // separate outputs give 0 each time.
    uint64_t row_offset = 0;    // first row of the current head among all heads' rows
    uint64_t output_start = 0;  // row offset at which the current keypoint output begins
    for (size_t h = 0; h < kHeads && input_boxes[h] != nullptr; ++h) {  // a missing head is reported when decoding
        const uint64_t head_cells = input_boxes[h]->m_shape[1];
        const auto [stride, grid_width] =
            DetectionPostprocessYoloV8::headGridGet(static_cast<int>(h), head_cells, width, height);
        const size_t output_index = h % input_kpts.size();
        const BasicTensor& output = *input_kpts[output_index];
        // The rows needed include those of earlier heads in the same output: in a shared output
        // with heads of 6400, 1600 and 400 cells, the last head needs 8400 rows.
        keypointRowsCheck(output, h, row_offset - output_start + head_cells, row_length);
        plans.push_back({static_cast<float>(stride), static_cast<uint64_t>(grid_width), &output,
                         row_offset - output_start});
        row_offset += head_cells;
        // True when the next head reads another output, whose rows count from 0 again. With one
        // shared output the index stays 0 and the start never moves.
        if ((h + 1) % input_kpts.size() != output_index) {
            output_start = row_offset;
        }
    }

    const std::vector<std::vector<uint64_t>> cells = DetectionPostprocessYoloV8::processTensors(
        m_boxes, m_scores, input_boxes, input_probs, static_cast<float>(m_OutputConfThreshold), m_OutputNumClasses,
        width, height, m_sigmoid_on_cls, 0, 0.5f, {});

    m_poses.clear();
    m_poses.reserve(m_boxes.size());
    std::vector<bool> keypoints_finite;
    keypoints_finite.reserve(m_boxes.size());
    // A box output with four values per row selects a different keypoint formula from the one used
    // with wider box rows.
    const bool decoded_boxes = input_boxes[0]->m_shape[2] == 4;
    const uint64_t num_keypoints = m_num_landmarks;
    const uint64_t per_keypoint = static_cast<uint64_t>(m_output_shape_per_landmark);
    for (size_t h = 0; h < plans.size(); ++h) {
        const HeadPlan& plan = plans[h];
        pose_yolov8::withOutputValues(*plan.output, [&](const auto* data, double scale, double zero) {
            for (const uint64_t n : cells[h]) {
                // Cells are numbered row by row: on a grid 80 wide, cell 83 is column 3 of row 1.
                const float gx = static_cast<float>(n % plan.grid_width);
                const float gy = static_cast<float>(n / plan.grid_width);
                // In a shared output, cell 83 of a head whose first row is 6400 lies in row 6483,
                // which starts at element 330633 when rows hold 51 values.
                const uint64_t row_start = (plan.first_row + n) * row_length;
                pose::PoseYoloV8 record;
                record.landmarks.resize(num_keypoints);
                record.landmarkScores.assign(num_keypoints, 2.0f);
                bool finite = true;
                for (uint64_t k = 0; k < num_keypoints; ++k) {
                    const uint64_t first = row_start + k * per_keypoint;
                    std::vector<float>& landmark = record.landmarks[k];
                    landmark.resize(per_keypoint);
                    for (uint64_t v = 0; v < per_keypoint; ++v) {
                        landmark[v] = pose_yolov8::dequantised(data[first + v], scale, zero);
                    }
                    const float kx = landmark[0];
                    const float ky = landmark[1];
                    // With stride 8, column 3 and a raw value of 1, the first form gives (1 + 3 +
                    // 0.5) * 8 = 36 and the second (2 + 3) * 8 = 40. The result is in model-input
                    // pixels.
                    const float x = decoded_boxes ? (kx + gx + 0.5f) * plan.stride : (2.0f * kx + gx) * plan.stride;
                    const float y = decoded_boxes ? (ky + gy + 0.5f) * plan.stride : (2.0f * ky + gy) * plan.stride;
                    // Must come before the clamp and the logistic function, which would turn an
                    // infinity into an ordinary border position or a confidence of 0 or 1.
                    finite = finite && std::isfinite(x) && std::isfinite(y) && valuesFinite(landmark.data(), per_keypoint);
                    landmark[0] = clampToImage(x, width);
                    landmark[1] = clampToImage(y, height);
                    if (per_keypoint > 2) {
                        // The confidence arrives as a logit and is converted regardless of
                        // m_sigmoid_on_cls. The converted value replaces the raw one in the
                        // landmark too, so both places report the same number.
                        landmark[2] = logistic(landmark[2]);
                        record.landmarkScores[k] = landmark[2];
                    }
                }
                keypoints_finite.push_back(finite);
                // A pose with non-finite values is appended as well, since leaving it out here
                // would shift all later poses against their boxes.
                m_poses.push_back(std::move(record));
            }
        });
    }

    // A candidate with a non-finite keypoint is skipped, with its box and scores.
    const uint64_t row = static_cast<uint64_t>(m_OutputNumClasses);
    // The loop below indexes boxes and scores by pose number, so the three sizes have to agree
    // first.
    KZ_ASSERT(m_poses.size() == m_boxes.size() && m_scores.size() == m_boxes.size() * row)
        << "every candidate needs its keypoints and its scores";
    size_t kept = 0;
    for (size_t i = 0; i < m_poses.size(); ++i) {
        if (!keypoints_finite[i]) {
            continue;
        }
        // Survivors move down in place and keep their order. With flags true, false, true and 2
        // classes, candidate 2 moves to slot 1 and its scores from elements 4 and 5 to 2 and 3.
        // Copying forwards works because the target always lies before the source.
        if (kept != i) {
            m_poses[kept] = std::move(m_poses[i]);
            m_boxes[kept] = m_boxes[i];
            std::copy(m_scores.begin() + static_cast<std::ptrdiff_t>(i * row),
                      m_scores.begin() + static_cast<std::ptrdiff_t>((i + 1) * row),
                      m_scores.begin() + static_cast<std::ptrdiff_t>(kept * row));
        }
        ++kept;
    }
    m_poses.resize(kept);
    m_boxes.resize(kept);
    // Scores shrink by whole rows, so that row i still belongs to box i when suppression reads
    // them.
    m_scores.resize(kept * row);
}

}  // namespace KZ
