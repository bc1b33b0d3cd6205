// The YOLOv8 decoder's configuration and its concatenated-output layout.

#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "Core/PrePostProcessors/kz_postprocess_finite_candidates.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_assert.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

[[noreturn]] void concatenatedError(const BasicTensor& tensor, const std::string& problem)
{
    KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                 "YOLOv8 Detection Postprocessor: output tensor '" + tensor.m_name + "' (id " +
                     std::to_string(tensor.m_id) + ") " + problem);
}

// The smallest float f with (double)f >= threshold, so that a float value v
// passes exactly when (double)v >= threshold, compared without widening.
float floatThresholdAtLeast(double threshold)
{
    float value = static_cast<float>(threshold);
    if (static_cast<double>(value) < threshold) {
        value = std::nextafter(value, std::numeric_limits<float>::infinity());
    }
    return value;
}

// The smallest byte value b with b >= threshold; 256 when no byte reaches it.
int byteThresholdAtLeast(double threshold)
{
    if (std::isnan(threshold) || threshold > 255.0) {
        return 256;
    }
    return threshold <= 0.0 ? 0 : static_cast<int>(std::ceil(threshold));
}

// Visits, in ascending order, the anchors with at least one class value at or
// above the threshold. The layout is channel-major, so the anchors go in blocks:
// over a block, the class rows are read contiguously one after another into
// the block's best value per anchor (a lane-wise maximum that vectorises; a
// NaN never becomes the best, so it passes no more than it would alone), then
// each passing anchor is visited while the block's rows are still in cache.
// The best value starts at `lowest`, which passes no threshold the caller uses.
template <typename T, typename Threshold, typename Visit>
void passingAnchorsVisit(const T* __restrict class_rows, uint64_t num_classes, uint64_t anchors, Threshold threshold,
                         T lowest, const Visit& visit)
{
    if (num_classes == 0) {
        return;
    }
    constexpr uint64_t block = 512;
    T best[block];
    for (uint64_t first = 0; first < anchors; first += block) {
        const uint64_t count = std::min(anchors - first, block);
        std::fill(best, best + count, lowest);
        uint64_t c = 0;
        for (; c + 8 <= num_classes; c += 8) {
            const T* __restrict r = class_rows + c * anchors + first;
            for (uint64_t a = 0; a < count; ++a) {
                T value = best[a];
                for (uint64_t k = 0; k < 8; ++k) {
                    value = r[k * anchors + a] > value ? r[k * anchors + a] : value;
                }
                best[a] = value;
            }
        }
        for (; c < num_classes; ++c) {
            const T* __restrict row = class_rows + c * anchors + first;
            for (uint64_t a = 0; a < count; ++a) {
                best[a] = row[a] > best[a] ? row[a] : best[a];
            }
        }
        // Eight at a time first: passing anchors are rare.
        uint64_t a = 0;
        for (; a + 8 <= count; a += 8) {
            bool any = false;
            for (uint64_t k = 0; k < 8; ++k) {
                any |= best[a + k] >= threshold;
            }
            if (any) {
                for (uint64_t k = 0; k < 8; ++k) {
                    if (best[a + k] >= threshold) {
                        visit(first + a + k);
                    }
                }
            }
        }
        for (; a < count; ++a) {
            if (best[a] >= threshold) {
                visit(first + a);
            }
        }
    }
}

// Running extent of a frame's boxes, for the normalised-or-pixels rule.
struct BoxExtent {
    float min_x = std::numeric_limits<float>::max();
    float min_y = std::numeric_limits<float>::max();
    float max_x = std::numeric_limits<float>::lowest();
    float max_y = std::numeric_limits<float>::lowest();

    void add(const NMS::BoxCornerEnc& box)
    {
        min_x = std::min(min_x, box.xmin);
        min_y = std::min(min_y, box.ymin);
        max_x = std::max(max_x, box.xmax);
        max_y = std::max(max_y, box.ymax);
    }
    bool normalised() const { return std::max(max_x, max_y) < 3.0f && std::min(min_x, min_y) > -2.0f; }
};

}  // namespace

void DetectionPostprocessYoloV8::configure(const ModelParamsReadAccess& params)
{
    DetectionPostprocessBaseIf::configure(params);
    m_reg_max = params.OutputYoloRegMax_get(0);
    m_grid_offset = 0.5f;
    m_box_scales.clear();
    if (params.OutputYoloBoxScales_exist(0)) {
        m_box_scales = params.OutputYoloBoxScales_get(0);
    }
}

void DetectionPostprocessYoloV8::inputDataProcessBaseline(BasicTensorVector& input, std::vector<BoxCornerEnc>& boxes,
                                                          std::vector<float>& scores)
{
    KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlFull, "DetectionPostprocess::inputDataProcessBaseline");
    KZ_SOFT_ASSERT_EQ(input.size(), 1);
    if (input.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA, "YOLOv8 Detection Postprocessor: the model produced no output tensor");
    }
    const BasicTensor* input_tensor = &input[0];
    if (input_tensor->m_shape.size() != 3) {
        concatenatedError(*input_tensor, "has shape " + BasicTensor::shapeStringGet(input_tensor->m_shape) +
                                             ", but the concatenated layout has three dimensions");
    }
    if (m_OutputNumClasses < 0) {
        concatenatedError(*input_tensor, "cannot hold a negative number of classes " + std::to_string(m_OutputNumClasses));
    }
    KZ_ASSERT_IMPL(2, KZ_RAISE_HANDLER,
                   ::KZ::AssertCheckResult<2>::CompareHelperEQ(input_tensor->m_shape[1], 4 + m_OutputNumClasses,
                                                              "input_tensor->shape()[ 1 ]", "4 + m_OutputNumClasses"));
    const uint64_t channels = input_tensor->m_shape[1];
    const uint64_t anchors = input_tensor->m_shape[2];
    uint64_t needed = 0;
    if (__builtin_mul_overflow(channels, anchors, &needed) || needed > input_tensor->m_linear_size) {
        concatenatedError(*input_tensor, "holds " + std::to_string(input_tensor->m_linear_size) +
                                             " elements, fewer than its shape " +
                                             BasicTensor::shapeStringGet(input_tensor->m_shape) + " needs");
    }
    if (needed > 0 && input_tensor->m_data == nullptr) {
        concatenatedError(*input_tensor, "has no data");
    }

    const uint64_t num_classes = static_cast<uint64_t>(m_OutputNumClasses);
    BoxExtent extent;
    // Channel k of anchor a lies at k * anchors + a. Candidates whose box or
    // scores are not all finite are skipped, as every YOLO-style decoder does.
    const auto decode = [&](const auto* data, auto threshold, auto lowest, const auto& value_of,
                            const auto& score_of) {
        boxes.clear();
        scores.clear();
        const auto* class_rows = data + 4 * anchors;
        passingAnchorsVisit(class_rows, num_classes, anchors, threshold, lowest, [&](uint64_t a) {
            const float cx = value_of(data[a]);
            const float cy = value_of(data[anchors + a]);
            const float half_w = static_cast<float>(value_of(data[2 * anchors + a]) * 0.5);
            const float half_h = static_cast<float>(value_of(data[3 * anchors + a]) * 0.5);
            const BoxCornerEnc box{cy - half_h, cx - half_w, cy + half_h, cx + half_w};
            if (!boxFinite(box)) {
                return;
            }
            const size_t row_start = scores.size();
            scores.resize(row_start + num_classes);
            float* const row = scores.data() + row_start;
            bool finite = true;
            for (uint64_t c = 0; c < num_classes; ++c) {
                row[c] = score_of(class_rows[c * anchors + a], threshold);
                finite &= std::isfinite(row[c]);
            }
            if (!finite) {
                scores.resize(row_start);
                return;
            }
            boxes.push_back(box);
            extent.add(box);
        });
    };

    if (const float* data = input_tensor->data<float>()) {
        decode(
            data, floatThresholdAtLeast(m_OutputConfThreshold), -std::numeric_limits<float>::infinity(),
            [](float v) { return v; }, [](float v, float /*threshold*/) { return v; });
    } else if (const uint8_t* bytes = input_tensor->data<uint8_t>()) {
        if (input_tensor->m_quant_params.m_scales.empty()) {
            concatenatedError(*input_tensor, "has no quantisation parameters");
        }
        input_tensor->quantScalesCheck("YOLOv8 Detection Postprocessor: ");
        const double scale = input_tensor->m_quant_params.m_scales.front().m_scale;
        const double zero = static_cast<double>(input_tensor->m_quant_params.m_scales.front().m_zero);
        const auto dequantised = [scale, zero](uint8_t q) { return static_cast<float>((q - zero) * scale); };
        decode(bytes, byteThresholdAtLeast(m_OutputConfThreshold / scale + zero), uint8_t{0}, dequantised,
               [&dequantised](uint8_t q, int threshold) { return q >= threshold ? dequantised(q) : 0.0f; });
    } else {
        KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, "DetectionPostprocess: input boxes tensor type is unknown");
    }

    if (!boxes.empty() && extent.normalised()) {
        const float width = static_cast<float>(m_model_input_width);
        const float height = static_cast<float>(m_model_input_height);
        for (BoxCornerEnc& box : boxes) {
            box.xmin *= width;
            box.xmax *= width;
            box.ymin *= height;
            box.ymax *= height;
        }
    }
    decodeTraceRecord(false);
}

}  // namespace KZ
