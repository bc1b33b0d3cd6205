/*
 * Decodes anchor-based YOLO heads into corner boxes in model-input pixels, with one score per
 * class for each box. Anchors and strides are loaded by configure; inputDataProcess then asks
 * findPostprocessorInputsOrder which tensors are heads and which hold per-row constants, checks
 * them, and generates the constants when no multiplier tensor was found. One running row number
 * indexes the constants across all heads, so the order of heads, strides and constant rows must
 * agree. Rows that cannot reach the confidence threshold are skipped before their boxes are
 * computed.
 */
#include "Core/PrePostProcessors/kz_postprocess_detection_yolo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "Core/PrePostProcessors/kz_postprocess_checks.h"
#include "Core/PrePostProcessors/kz_postprocess_finite_candidates.h"
#include "Core/PrePostProcessors/kz_postprocess_tensor_access.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_assert.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

constexpr const char kName[] = "YOLO Detection Postprocessor: ";
constexpr uint64_t kAnchorsPerHead = 3;

[[noreturn]] void yoloError(const std::string& problem)
{
    KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA, kName + problem);
}

// The per-row constants: multiplier, grid position (x, y) and anchor size (w, h).
struct RowConstants {
    // One multiplier per row, but two values per row in the other arrays, read at 2 * r and 2 * r
    // + 1. The pointers own nothing: they refer to input tensors or to the generated vectors,
    // which must outlive them.
    const int32_t* multipliers;
    const float* grid;
    const float* anchors;
};

// Maps a logit to a probability; 0 gives 0.5.
float sigmoid(float value)
{
    return 1.0f / (1.0f + std::exp(-value));
}

}  // namespace

void DetectionPostprocessYolo::configure(const ModelParamsReadAccess& params)
{
    DetectionPostprocessBaseIf::configure(params);
    m_anchors = params.OutputYoloAnchors_get(0);
    m_strides = params.OutputYoloStrides_get(0);
    for (size_t k = 0; k < m_strides.size(); ++k) {
        // Strides later divide the model input size, so a zero must be stopped here.
        if (m_strides[k] <= 0) {
            KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                         std::string(kName) + "OutputYoloStrides entry " + std::to_string(k) + " is " +
                             std::to_string(m_strides[k]) + ", but strides must be positive");
        }
    }
}

void DetectionPostprocessYolo::findPostprocessorInputsOrder(BasicTensorVector& input, std::vector<int>& box_indices,
                                                            int& xy_mul_concat_index, int& grid_concat_index,
                                                            int& anchor_grid_concat_index)
{
    KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlFull, "DetectionPostprocess::findPostprocessorInputsOrder");
    // With configured ids there is exactly one head among the four inputs. An id that matches none
    // of the entries is passed over, and a constant that is not found keeps the index its caller
    // set.
    if (!m_PostProcessorInputs.empty()) {
        inputSizeCheck(input, 4, "YOLO Detection");
        for (size_t i = 0; i < input.size(); ++i) {
            const int32_t id = input[i].m_id;
            if (id == m_PostProcessorInputs[0]) {
                box_indices.push_back(static_cast<int>(i));
            } else if (id == m_PostProcessorInputs[1]) {
                xy_mul_concat_index = static_cast<int>(i);
            } else if (id == m_PostProcessorInputs[2]) {
                grid_concat_index = static_cast<int>(i);
            } else if (id == m_PostProcessorInputs[3]) {
                anchor_grid_concat_index = static_cast<int>(i);
            }
        }
        return;
    }
    // Only heads, no constants: the three constant indices stay untouched, which makes the caller
    // generate the values. An empty input also takes this branch, since all_of is true for it, and
    // leaves no heads for the caller to accept.
    const bool all_rank3 =
        std::all_of(input.begin(), input.end(), [](const BasicTensor& t) { return t.m_shape.size() == 3; });
    if (all_rank3) {
        for (size_t i = 0; i < input.size(); ++i) {
            box_indices.push_back(static_cast<int>(i));
        }
        // Finest grid (most rows) first.
        std::stable_sort(box_indices.begin(), box_indices.end(),
                         [&input](int a, int b) { return input[a].m_shape[1] > input[b].m_shape[1]; });
        return;
    }
    // Mixed ranks mean that constants came along. Heads keep the model's output order here,
    // without sorting, because the supplied constant rows are consumed in that same order.
    for (size_t i = 0; i < input.size(); ++i) {
        const BasicTensor& input_tensor = input[i];
        const std::string& name = input_tensor.m_name;
        switch (input_tensor.m_shape.size()) {
        case 3:
            box_indices.push_back(static_cast<int>(i));
            break;
        case 2:
            if (name == "grid_concat") {
                grid_concat_index = static_cast<int>(i);
            } else if (name == "anchor_grid_concat") {
                anchor_grid_concat_index = static_cast<int>(i);
            } else {
                KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, "unknown input tensor name: " + name);
            }
            break;
        case 1:
            KZ_ASSERT_EQ_AS(name, std::string("xy_mul_concat"), "name", "\"xy_mul_concat\"");
            KZ_ASSERT_EQ_AS(input_tensor.dataTypeGet(), KZ_INT32, "input_tensor.dataTypeGet()", "input tensor type")
                << "input tensor type is incompatible";
            xy_mul_concat_index = static_cast<int>(i);
            break;
        default:
            KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, "input tensor is unknown");
        }
    }
}

void DetectionPostprocessYolo::inputDataProcess(BasicTensorVector& input, std::vector<BoxCornerEnc>& boxes,
                                                std::vector<float>& scores)
{
    KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlFull, "DetectionPostprocess::inputDataProcess");
    // -1 means not found; the multiplier index alone later decides between supplied and generated
    // constants.
    int xy_mul_concat_index = -1;
    int grid_concat_index = -1;
    int anchor_grid_concat_index = -1;
    const uint64_t num_anchors_per_head = kAnchorsPerHead;
    std::vector<int> box_indices;
    findPostprocessorInputsOrder(input, box_indices, xy_mul_concat_index, grid_concat_index, anchor_grid_concat_index);
    KZ_ASSERT_NE(box_indices.size(), 0);
    // Tested before the cast to unsigned, which would turn -1 into a huge class count.
    if (m_OutputNumClasses < 0) {
        yoloError("cannot decode a negative number of classes " + std::to_string(m_OutputNumClasses));
    }

    const uint64_t num_classes = static_cast<uint64_t>(m_OutputNumClasses);
    // Four box values and the objectness precede the class logits, so 80 classes make rows of 85
    // values.
    const uint64_t last_dim = num_classes + 5;
    uint64_t total_rows = 0;
    for (const int i : box_indices) {
        BasicTensor& head = input[static_cast<size_t>(i)];
        if (head.m_shape.size() != 3) {
            yoloError("head " + tensorDescribe(head) + " has shape " + BasicTensor::shapeStringGet(head.m_shape) +
                      ", but three dimensions are needed");
        }
        // A cell's three anchors lie side by side, so the tensor is reshaped in place to one
        // anchor per row. With 80 classes, [80, 80, 255] becomes [1, 19200, 85]. The values do not
        // move, and the resulting order, cell by cell and then by anchor, is the one the generated
        // constants use.
        if (head.m_shape[2] == kAnchorsPerHead * last_dim) {
            head.reshapeTo({1, kAnchorsPerHead * head.m_shape[0] * head.m_shape[1], last_dim}, KZ_UNDEFINED);
        }
        KZ_ASSERT_EQ_AS(head.m_shape[2], last_dim, "input[ i ].shape()[ 2 ]", "last_dim");
        tensorElementsCheck(head, head.m_shape[1] * last_dim, std::string(kName) + "head ");
        total_rows += head.m_shape[1];
    }
    // Every head must share the first head's element type: the path is chosen once.
    const BasicTensor& first_head = input[static_cast<size_t>(box_indices[0])];
    const KZType head_type = first_head.dataTypeGet();
    for (const int i : box_indices) {
        const BasicTensor& head = input[static_cast<size_t>(i)];
        if (head.dataTypeGet() != head_type) {
            yoloError("head " + tensorDescribe(head) + " has element type " + Type2String(head.dataTypeGet()) +
                      ", while the first head has " + Type2String(head_type));
        }
    }

    // Declared outside the branch below because the row constants may point into these vectors
    // until decoding ends.
    std::vector<int32_t> generated_multipliers;
    std::vector<float> generated_grid;
    std::vector<float> generated_anchors;
    RowConstants constants{nullptr, nullptr, nullptr};
    if (xy_mul_concat_index != -1) {
        KZ_ASSERT_NE(xy_mul_concat_index, -1);
        // Once multipliers are present, the grid and anchor tensors are required too; supplied and
        // generated constants are not mixed.
        KZ_ASSERT_NE(grid_concat_index, -1);
        KZ_ASSERT_NE(anchor_grid_concat_index, -1);
        // Constant tensors the model supplies: their type and one entry per row.
        const struct {
            int index;
            KZType type;
            uint64_t per_row;
        } supplied[] = {{xy_mul_concat_index, KZ_INT32, 1},
                        {grid_concat_index, KZ_FLT, 2},
                        {anchor_grid_concat_index, KZ_FLT, 2}};
        for (const auto& entry : supplied) {
            const BasicTensor& tensor = input[static_cast<size_t>(entry.index)];
            if (tensor.dataTypeGet() != entry.type) {
                yoloError("constant " + tensorDescribe(tensor) + " has element type " +
                          Type2String(tensor.dataTypeGet()) + ", but " + Type2String(entry.type) + " is needed");
            }
            // Entries are counted over all heads together: 25200 rows need 25200 multipliers and
            // 50400 values in each of the other two tensors.
            tensorElementsCheck(tensor, entry.per_row * total_rows, std::string(kName) + "constant ");
        }
        constants = {input[static_cast<size_t>(xy_mul_concat_index)].data<int32_t>(),
                     input[static_cast<size_t>(grid_concat_index)].data<float>(),
                     input[static_cast<size_t>(anchor_grid_concat_index)].data<float>()};
    } else {
        // The nested anchor lists are indexed below as head, anchor, then width or height, so each
        // level's size is settled first.
        KZ_ASSERT_EQ(m_strides.size(), m_anchors.size());
        for (const auto& head_anchors : m_anchors) {
            KZ_ASSERT_EQ(head_anchors.size(), num_anchors_per_head);
            for (const auto& anchor : head_anchors) {
                KZ_ASSERT_EQ(anchor.size(), 2);
            }
        }
        // Head k takes stride k and anchor set k, so the counts must match.
        if (box_indices.size() != m_strides.size()) {
            yoloError("the model has " + std::to_string(box_indices.size()) + " heads, but OutputYoloStrides names " +
                      std::to_string(m_strides.size()) + " strides");
        }
        KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlFull, "DetectionPostprocess::generate_constant_tensors");
        generated_multipliers.assign(total_rows, 0);
        generated_grid.assign(2 * total_rows, 0.0f);
        generated_anchors.assign(2 * total_rows, 0.0f);
        uint64_t head_start = 0;
        for (size_t k = 0; k < box_indices.size(); ++k) {
            KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlFull, "DetectionPostprocess::generate_grid");
            const int s = m_strides[k];
            const uint64_t gw = static_cast<uint64_t>(m_model_input_width / s);
            const uint64_t gh = static_cast<uint64_t>(m_model_input_height / s);
            const BasicTensor& head = input[static_cast<size_t>(box_indices[k])];
            const uint64_t rows = head.m_shape[1];
            // The sign tests catch what the row count cannot: two sizes of -640 at stride 8 give
            // -80 each, which wrap as unsigned values, yet their product wraps back to 6400 and
            // would match 19200 rows.
            if (m_model_input_width < 0 || m_model_input_height < 0 || rows != kAnchorsPerHead * gw * gh) {
                yoloError("head " + tensorDescribe(head) + " has " + std::to_string(rows) + " rows, but stride " +
                          std::to_string(s) + " on a model input of " + std::to_string(m_model_input_width) + "x" +
                          std::to_string(m_model_input_height) + " needs 3 x " + std::to_string(gw) + " x " +
                          std::to_string(gh));
            }
            for (uint64_t y = 0; y < gh; ++y) {
                for (uint64_t x = 0; x < gw; ++x) {
                    for (uint64_t a = 0; a < kAnchorsPerHead; ++a) {
                        // Anchors vary fastest, then x, then y. In a grid 80 wide, cell x = 2, y =
                        // 1 with anchor 1 is row (80 + 2) * 3 + 1 = 247 of its head.
                        const uint64_t row = head_start + (y * gw + x) * kAnchorsPerHead + a;
                        generated_multipliers[row] = s;
                        // The grid position is stored in pixels, not cells: x = 2 at stride 8
                        // gives 16.
                        generated_grid[2 * row] = static_cast<float>(x * static_cast<uint64_t>(s));
                        generated_grid[2 * row + 1] = static_cast<float>(y * static_cast<uint64_t>(s));
                        generated_anchors[2 * row] = static_cast<float>(m_anchors[k][a][0]);
                        generated_anchors[2 * row + 1] = static_cast<float>(m_anchors[k][a][1]);
                    }
                }
            }
            // The next head's constants follow directly, so a second head after 19200 rows starts
            // at row 19200.
            head_start += rows;
        }
        constants = {generated_multipliers.data(), generated_grid.data(), generated_anchors.data()};
    }
    const int32_t* input_xy_mul_concat_raw = constants.multipliers;
    const float* input_grid_concat_raw = constants.grid;
    const float* input_anchor_grid_concat_raw = constants.anchors;
    // Without rows the pointers may be null, and nothing is read through them.
    if (total_rows > 0) {
        KZ_ASSERT_NE(input_xy_mul_concat_raw, nullptr);
        KZ_ASSERT_NE(input_grid_concat_raw, nullptr);
        KZ_ASSERT_NE(input_anchor_grid_concat_raw, nullptr);
    }

    decodeTraceRecord(true);
    boxes.clear();
    scores.clear();
    boxes.reserve(total_rows);
    scores.reserve(total_rows * num_classes);

    const bool quantised = head_type == KZ_UINT8;
    if (!quantised && head_type != KZ_FLT) {
        KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, "DetectionPostprocess: input boxes tensor type is unknown");
    }
    const double threshold = m_OutputConfThreshold;
    // A row's values; none without rows, where the row length is only the
    // document's class count, which the frame then does not bound.
    std::vector<float> z(total_rows > 0 ? last_dim : 0);
    // Numbers rows across all heads, while the inner row counter restarts with each one. It
    // advances in the loop header, so a skipped row still moves it; otherwise every later row
    // would use the wrong constants.
    uint64_t r = 0;
    for (const int i : box_indices) {
        const BasicTensor& head = input[static_cast<size_t>(i)];
        const uint64_t rows = head.m_shape[1];
        float scale = 1.0f;
        float zero = 0.0f;
        // Each uint8 head has its own scale and zero point. With scale 0.1 and zero point 128, the
        // byte 138 becomes 1.0.
        if (quantised) {
            const auto quant = tensorQuantGet(head, std::string(kName) + "head ");
            scale = static_cast<float>(quant.first);
            zero = static_cast<float>(quant.second);
        }
        const uint8_t* bytes = head.data<uint8_t>();
        const float* floats = head.data<float>();
        for (uint64_t row = 0; row < rows; ++row, ++r) {
            const uint64_t start = row * last_dim;
            for (uint64_t j = 0; j < last_dim; ++j) {
                z[j] = quantised ? (static_cast<float>(bytes[start + j]) - zero) * scale : floats[start + j];
            }
            const float objectness = sigmoid(z[4]);
            // Solves objectness * sigmoid(logit) > threshold for the logit, so that each class
            // costs one comparison and no exponential. Objectness 0.8 with threshold 0.4 gives
            // -log(2 - 1), about 0, where the class probability is 0.5 and the product 0.4. The
            // 1e-6 avoids a division by zero at threshold 0. When the objectness does not exceed
            // the threshold, the largest float lets no finite logit pass.
            const float class_threshold =
                static_cast<double>(objectness) > threshold
                    ? static_cast<float>(-std::log(static_cast<double>(objectness) / (threshold + 1e-6) - 1.0))
                    : std::numeric_limits<float>::max();
            bool passes = false;
            for (uint64_t j = 0; j < num_classes; ++j) {
                // One passing class is enough to keep the row. An infinite logit can pass too, and
                // the finite check below then drops the row.
                if (z[5 + j] > class_threshold) {
                    passes = true;
                    break;
                }
            }
            // The row's own values too: the logistic would turn an infinity into a plausible number.
            if (!passes || !valuesFinite(z.data(), last_dim)) {
                continue;
            }
            const double sx = sigmoid(z[0]);
            const double sy = sigmoid(z[1]);
            const double sw = sigmoid(z[2]);
            const double sh = sigmoid(z[3]);
            const double m = input_xy_mul_concat_raw[r];
            // The centre may lie from half a cell before its cell to half a cell beyond it. With
            // sx = 0.5, stride 8 and grid position 16 it is 0.5 * 8 + 16 = 20, the middle of the
            // cell.
            const double cx = (2.0 * sx - 0.5) * m + input_grid_concat_raw[2 * r];
            const double cy = (2.0 * sy - 0.5) * m + input_grid_concat_raw[2 * r + 1];
            // The full size is (2 * sw) squared times the anchor, so half of it has the factor 2.
            // With sw = 0.5 and anchor width 10 the half width is 5, the anchor's own size; the
            // limit is four times the anchor.
            const double half_w = 2.0 * sw * sw * input_anchor_grid_concat_raw[2 * r];
            const double half_h = 2.0 * sh * sh * input_anchor_grid_concat_raw[2 * r + 1];
            const BoxCornerEnc current_box{static_cast<float>(cy - half_h), static_cast<float>(cx - half_w),
                                           static_cast<float>(cy + half_h), static_cast<float>(cx + half_w)};
            // A grid position or anchor size that is no number, or a negative
            // anchor size (inverted corners), makes no box.
            if (!boxFinite(current_box) || !boxOrdered(current_box)) {
                continue;
            }
            boxes.push_back(current_box);
            // All class scores are stored, including those below the threshold, so that each box
            // owns a block of num_classes entries: those of box b start at b * num_classes.
            for (uint64_t j = 0; j < num_classes; ++j) {
                scores.push_back(objectness * sigmoid(z[5 + j]));
            }
        }
    }
    decodeTraceRecord(false);
}

}  // namespace KZ
