#include "Core/PrePostProcessors/kz_postprocess_detection_yolov10.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_checks.h"
#include "Core/PrePostProcessors/kz_postprocess_finite_candidates.h"
#include "Core/PrePostProcessors/kz_postprocess_tensor_access.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_assert.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

constexpr const char kName[] = "YOLOv10 Detection Postprocessor: ";

}  // namespace

json DetectionPostprocessYoloV10::forward(BasicTensorVector& input)
{
    KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlFull, "DetectionPostprocess::forward");
    // More outputs than one: traced, and the first is decoded.
    KZ_SOFT_ASSERT_EQ(input.size(), 1);
    // Reading rows that the tensor does not hold is never an option: these checks raise.
    if (input.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA, std::string(kName) + "the model produced no output tensor");
    }
    const BasicTensor* input_tensor = &input[0];
    KZ_ASSERT_EQ_AS(input_tensor->m_shape.size(), 3, "input_tensor->shape().size()", "3");
    KZ_ASSERT_EQ_AS(input_tensor->m_shape[2], 6, "input_tensor->shape()[ 2 ]", "6");
    const uint64_t n = input_tensor->m_shape[1];
    std::vector<BoxCornerEnc> boxes;
    std::vector<int> class_ids;
    std::vector<float> scores;
    boxes.reserve(n);
    class_ids.reserve(n);
    scores.reserve(n);

    // Appends the row when its score reaches the threshold and its class id
    // names a counted class; rows of other class ids are counted and dropped,
    // rows with a non-finite box or score, inverted corners or a box wholly
    // outside the image, skipped.
    const PictureFrame picture = pictureFrame();
    uint64_t foreign_class_rows = 0;
    const auto row_take = [&](uint64_t row, const auto& value) {
        const float score = value(row * 6 + 4);
        if (!(static_cast<double>(score) >= m_OutputConfThreshold)) {
            return;
        }
        const float class_value = value(row * 6 + 5);
        if (!(class_value > -1.0f && static_cast<double>(class_value) < static_cast<double>(m_OutputNumClasses))) {
            ++foreign_class_rows;
            return;
        }
        const BoxCornerEnc box{value(row * 6 + 1), value(row * 6), value(row * 6 + 3), value(row * 6 + 2)};
        if (!std::isfinite(score) || !picture.contains(box)) {
            return;
        }
        boxes.push_back(box);
        class_ids.push_back(static_cast<int>(class_value));
        scores.push_back(score);
    };
    if (const float* floats = input_tensor->data<float>()) {
        tensorElementsCheck(*input_tensor, n * 6, kName);
        for (uint64_t row = 0; row < n; ++row) {
            row_take(row, [floats](uint64_t index) { return floats[index]; });
        }
    } else if (const uint8_t* bytes = input_tensor->data<uint8_t>()) {
        tensorElementsCheck(*input_tensor, n * 6, kName);
        const auto quant = tensorQuantGet(*input_tensor, kName);
        const float scale = static_cast<float>(quant.first);
        const float zero = static_cast<float>(quant.second);
        for (uint64_t row = 0; row < n; ++row) {
            row_take(row, [bytes, scale, zero](uint64_t index) { return (static_cast<float>(bytes[index]) - zero) * scale; });
        }
    } else if (input_tensor->dataTypeGet() != KZ_FLT && input_tensor->dataTypeGet() != KZ_UINT8) {
        // An output the decoder cannot read is an error, never "no detections".
        KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED,
                     std::string(kName) + "input boxes tensor type is unknown: " +
                         Type2String(input_tensor->dataTypeGet()) + " (float32 and uint8 are decoded)");
    }
    decodeTraceRecord(false);
    KZ_SOFT_ASSERT_EQ(foreign_class_rows, 0u)
        << kName << "rows whose class id lies outside 0 .. OutputNumClasses - 1 = " << (m_OutputNumClasses - 1)
        << " were dropped";

    // Per-class cap, then the total cap, both in row order. Counters only
    // for the classes that occur: their cost follows the detections, not a
    // class count the document may set to billions.
    std::unordered_map<int, int32_t> per_class;
    per_class.reserve(boxes.size());
    size_t kept = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
        int32_t& counter = per_class[class_ids[i]];
        if (counter < m_max_detections_per_class) {
            ++counter;
            boxes[kept] = boxes[i];
            class_ids[kept] = class_ids[i];
            scores[kept] = scores[i];
            ++kept;
        }
    }
    const size_t total = std::min(kept, static_cast<size_t>(m_max_detections));
    boxes.resize(total);
    class_ids.resize(total);
    scores.resize(total);
    return resultsPrepare(boxes, class_ids, scores);
}

void DetectionPostprocessDamoYolo::configure(const ModelParamsReadAccess& params)
{
    DetectionPostprocessYoloV8::configure(params);
    m_grid_offset = 0.0f;
}

}  // namespace KZ
