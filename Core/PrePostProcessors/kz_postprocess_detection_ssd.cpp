/*
 * Decodes two kinds of detector output into boxes with scores. The first path takes three tensors
 * (box encodings, class bytes and anchors), drops weak boxes while still in quantized form, and
 * decodes the rest into boxes and score rows of equal count. It depends on the scale divisors read
 * by configure, which must therefore run first. The second path walks one float tensor of
 * per-class blocks and hands the accepted detections straight to resultsPrepare, with no
 * suppression step in between.
 */
#include "Core/PrePostProcessors/kz_postprocess_detection_ssd.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_finite_candidates.h"
#include "Core/PrePostProcessors/kz_postprocess_tensor_access.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_assert.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

// The last dimension that is not 1, or -1 when every dimension is 1.
int64_t lastNonUnitDimension(const BasicTensor::shape_t& shape)
{
    // Trailing ones are skipped, so {1, 1917, 91, 1} gives 91. An empty shape also ends at -1.
    for (auto it = shape.rbegin(); it != shape.rend(); ++it) {
        if (*it != 1) {
            return static_cast<int64_t>(*it);
        }
    }
    return -1;
}

// The threshold on the class bytes: a byte above it has a logit above the
// confidence threshold's logit.
uint8_t classByteThreshold(double confidence, float scale, float zero)
{
    // This inverts the sigmoid: confidence 0.7 gives a logit of about 0.847. With scale 0.1 and
    // zero point 128, q is about 136.47 and is cut to 136, so byte 137 (logit 0.9, score about
    // 0.71) is the first to pass. A confidence outside the open range 0 to 1 has no finite logit
    // and takes the largest float instead.
    const float logit = (confidence > 0.0 && confidence < 1.0)
                            ? static_cast<float>(-std::log(1.0 / confidence - 1.0))
                            : std::numeric_limits<float>::max();
    const float q = logit / scale + zero;
    // NaN needs its own test because it fails both range comparisons and would reach the cast,
    // where a value that does not fit the byte is undefined behaviour.
    if (std::isnan(q) || q > 255.0f) {
        return 255;  // no byte lies above it
    }
    return q < 0.0f ? 0 : static_cast<uint8_t>(q);
}

}  // namespace

void DetectionPostprocess::configure(const ModelParamsReadAccess& params)
{
    DetectionPostprocessBaseIf::configure(params);
    m_x_scale = params.XScale_get(0);
    m_y_scale = params.YScale_get(0);
    m_h_scale = params.HScale_get(0);
    m_w_scale = params.WScale_get(0);
}

std::pair<double, double> DetectionPostprocess::boxScalesGet() const
{
    // The x factor comes first and the y factor second; callers such as the plate reading rely on
    // that order.
    return {static_cast<double>(m_model_input_width), static_cast<double>(m_model_input_height)};
}

// Boxes and scores grow together: each accepted box adds exactly one full row of cols scores,
// which lets the suppression code recover the row length as scores.size() / N.
void DetectionPostprocess::inputDataProcess(BasicTensorVector& input, std::vector<BoxCornerEnc>& boxes,
                                            std::vector<float>& scores)
{
    KZ_ASSERT_EQ(input.size(), 3) << "number of input tensors";
    int input_anchores_idx = -1;
    int input_box_idx = -1;
    int input_perclass_probabilities_idx = -1;
    if (!m_PostProcessorInputs.empty()) {
        inputSizeCheck(input, 3, "Detection");
        for (size_t k = 0; k < input.size(); ++k) {
            const int32_t id = input[k].m_id;
            // The configured ids are in a fixed order: anchors, box encodings, class scores. An id
            // that matches none leaves its index at -1 for the asserts below.
            if (id == m_PostProcessorInputs[0]) {
                input_anchores_idx = static_cast<int>(k);
            } else if (id == m_PostProcessorInputs[1]) {
                input_box_idx = static_cast<int>(k);
            } else if (id == m_PostProcessorInputs[2]) {
                input_perclass_probabilities_idx = static_cast<int>(k);
            }
        }
    } else {
        const int64_t num_classes = m_OutputNumClasses;
        for (size_t k = 0; k < input.size(); ++k) {
            const BasicTensor::shape_t& shape = input[k].m_shape;
            const int64_t last = lastNonUnitDimension(shape);
            // Anchors must be tested first: a shape such as {1917, 4} also ends in 4 and would
            // otherwise pass for the box encodings {1, 1917, 4}.
            if (!shape.empty() && shape[0] != 1) {
                input_anchores_idx = static_cast<int>(k);
            } else if (last == 4) {
                input_box_idx = static_cast<int>(k);
            } else if (last >= 0 && (last == num_classes + m_OutputClassIDAdjustment || last == num_classes ||
                                     last == num_classes + 1)) {
                input_perclass_probabilities_idx = static_cast<int>(k);
            } else {
                KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, "DetectionPostprocess: input tensor is unknown");
            }
        }
    }
    KZ_ASSERT_NE(input_anchores_idx, -1);
    KZ_ASSERT_NE(input_box_idx, -1);
    KZ_ASSERT_NE(input_perclass_probabilities_idx, -1);

    const BasicTensor& box_tensor = input[static_cast<size_t>(input_box_idx)];
    const BasicTensor& class_tensor = input[static_cast<size_t>(input_perclass_probabilities_idx)];
    const BasicTensor& anchor_tensor = input[static_cast<size_t>(input_anchores_idx)];
    const uint8_t* input_boxes_raw = box_tensor.data<uint8_t>();
    const uint8_t* input_perclass_probabilities_raw = class_tensor.data<uint8_t>();
    const float* input_anchores_raw = anchor_tensor.data<float>();
    KZ_ASSERT_NE(input_boxes_raw, nullptr);
    KZ_ASSERT_NE(input_perclass_probabilities_raw, nullptr);
    KZ_ASSERT_NE(input_anchores_raw, nullptr);
    decodeTraceRecord(true);

    const uint64_t num_boxes = box_tensor.m_linear_size / 4;
    // With 7668 box bytes there are 1917 boxes, and 174447 class bytes then give 91 columns. The
    // zero test avoids a division by zero.
    const uint64_t cols = num_boxes == 0 ? 0 : class_tensor.m_linear_size / num_boxes;
    // Every box reads its own anchor: a short anchors tensor is an error, not a read past its end.
    tensorElementsCheck(anchor_tensor, 4 * num_boxes, "DetectionPostprocess: anchors ");
    boxes.clear();
    scores.clear();
    boxes.reserve(num_boxes);
    scores.reserve(class_tensor.m_linear_size);

    const auto box_quant = tensorQuantGet(box_tensor, "DetectionPostprocess: box encodings ");
    const auto class_quant = tensorQuantGet(class_tensor, "DetectionPostprocess: class probabilities ");
    const float sb = static_cast<float>(box_quant.first);
    const float zb = static_cast<float>(box_quant.second);
    const float sc = static_cast<float>(class_quant.first);
    const float zc = static_cast<float>(class_quant.second);

    // An offset of 1 means a leading background column, as with 91 columns for 90 classes; 0 means
    // the row holds classes only.
    const int64_t label_offset = static_cast<int64_t>(cols) - m_OutputNumClasses;
    KZ_ASSERT_LELE(label_offset, 0, 1);
    const uint8_t q = classByteThreshold(m_OutputConfThreshold, sc, zc);

    for (uint64_t b = 0; b < num_boxes; ++b) {
        const uint8_t* row = input_perclass_probabilities_raw + cols * b;
        bool candidate = false;
        // Starting at the offset keeps a strong background score from making a box a candidate.
        // Comparing raw bytes leaves the exponentials to boxes that pass.
        for (uint64_t j = static_cast<uint64_t>(label_offset); j < cols; ++j) {
            if (row[j] > q) {
                candidate = true;
                break;
            }
        }
        if (!candidate) {
            continue;
        }
        const uint8_t* encoding = input_boxes_raw + 4 * b;
        double e[4];
        for (int i = 0; i < 4; ++i) {
            e[i] = static_cast<double>((static_cast<float>(encoding[i]) - zb) * sb);
        }
        const float* anchor = input_anchores_raw + 4 * b;
        const double ya = anchor[0];
        const double xa = anchor[1];
        const double ha = anchor[2];
        const double wa = anchor[3];
        // Centres are offsets in units of the anchor's size, and sizes are logarithmic factors on
        // it. With e[0] = 1, y scale 10, ha = 0.2 and ya = 0.5, yc is 0.52; e[2] = 0 gives half_h
        // = 0.1, so the box spans 0.42 to 0.62 vertically.
        const double yc = e[0] / m_y_scale * ha + ya;
        const double xc = e[1] / m_x_scale * wa + xa;
        const double half_h = std::exp(e[2] / m_h_scale) * 0.5 * ha;
        const double half_w = std::exp(e[3] / m_w_scale) * 0.5 * wa;
        const BoxCornerEnc current_box{static_cast<float>(yc - half_h), static_cast<float>(xc - half_w),
                                       static_cast<float>(yc + half_h), static_cast<float>(xc + half_w)};
        // A non-finite anchor, or a size beyond float range, makes no box.
        // An anchor of negative height or width inverts the corners: no box either.
        if (!boxFinite(current_box) || !boxOrdered(current_box)) {
            continue;
        }
        boxes.push_back(current_box);
        // The whole row is stored, background column included, so the column layout stays that of
        // the input tensor. With scale 0.1 and zero point 128, byte 148 becomes a score of about
        // 0.88.
        for (uint64_t j = 0; j < cols; ++j) {
            scores.push_back(1.0f / (1.0f + std::exp(-sc * (static_cast<float>(row[j]) - zc))));
        }
    }
    decodeTraceRecord(false);
}

// Each class, in order of its id, owns a block: a count, then five floats per detection (ymin,
// xmin, ymax, xmax, score). A count of 2 thus fills 11 values, and the next class starts at index
// 11.
json DetectionPostprocessYoloHailo::forward(BasicTensorVector& input)
{
    KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlFull, "DetectionPostprocess::forward");
    KZ_SOFT_ASSERT_EQ(input.size(), 1);
    if (input.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA, "DetectionPostprocess: the model produced no output tensor");
    }
    const float* data = input[0].data<float>();
    if (data == nullptr) {
        KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, "DetectionPostprocess: input boxes tensor type is unknown");
    }
    const uint64_t n = input[0].m_linear_size;
    const PictureFrame picture = pictureFrame();
    std::vector<BoxCornerEnc> found_boxes;
    std::vector<int> class_ids;
    std::vector<float> found_scores;
    uint64_t p = 0;
    for (int32_t c = 0; c < m_OutputNumClasses && p < n; ++c) {
        // A count that is no number or not positive skips the block; a large one is cut at the end.
        const float count_value = data[p];
        // NaN and oversized counts are handled before the cast because converting them to an
        // integer would be undefined. A fraction is cut, so 2.7 reads as 2.
        const uint64_t k = (std::isnan(count_value) || count_value < 1.0f) ? 0
                           : count_value >= static_cast<float>(n)   ? n
                                                                    : static_cast<uint64_t>(count_value);
        // An empty block is just its count, so the position moves by one. The second test asks
        // whether one whole detection still fits, its last value being at p + 5; once it fails to
        // fit, it fails for every later position too, so no more boxes are read.
        if (k == 0 || p + 5 >= n) {
            ++p;
            continue;
        }
        uint64_t g = p + 1;
        for (uint64_t j = 0; j < k && g + 4 < n; ++j, g += 5) {
            const float score = data[g + 4];
            const BoxCornerEnc box{data[g], data[g + 1], data[g + 2], data[g + 3]};
            // A NaN score fails the threshold comparison, and the finite check covers the four
            // coordinates as well.
            if (static_cast<double>(score) >= m_OutputConfThreshold && valuesFinite(data + g, 5) && picture.contains(box)) {
                found_boxes.push_back(box);
                class_ids.push_back(c);
                found_scores.push_back(score);
            }
        }
        // g has moved past rejected detections too, so p lands on the next class's count however
        // many were kept.
        p = g;
    }
    return resultsPrepare(found_boxes, class_ids, found_scores);
}

}  // namespace KZ
