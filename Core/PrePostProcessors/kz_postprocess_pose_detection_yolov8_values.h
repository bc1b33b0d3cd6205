#pragma once
// Element access shared by the two output layouts of the YOLOv8 pose decoder.

#include <cstdint>

#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_tensor_structs.h"

namespace KZ {
namespace pose_yolov8 {

// (q - zero) * scale, in double, rounded to float.
template <typename T>
float dequantised(T q, double scale, double zero)
{
    return static_cast<float>((static_cast<double>(q) - zero) * scale);
}

// Calls fn(typed data, scale, zero) with the output's first quantisation
// entry. Float32, uint8 and uint16 outputs with data; others raise
// "Unsupported data type".
template <typename Fn>
void withOutputValues(const BasicTensor& output, Fn&& fn)
{
    if (output.m_quant_params.m_scales.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                     "PoseDetectionYoloV8 postprocessor: output '" + output.m_name + "' (id " +
                         std::to_string(output.m_id) + ") has no quantisation parameters");
    }
    output.quantScalesCheck("PoseDetectionYoloV8 postprocessor: ");
    const double scale = output.m_quant_params.m_scales.front().m_scale;
    const double zero = static_cast<double>(output.m_quant_params.m_scales.front().m_zero);
    if (const float* values = output.data<float>()) {
        fn(values, scale, zero);
    } else if (const uint8_t* bytes = output.data<uint8_t>()) {
        fn(bytes, scale, zero);
    } else if (const uint16_t* words = output.data<uint16_t>()) {
        fn(words, scale, zero);
    } else {
        KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, "Unsupported data type");
    }
}

}  // namespace pose_yolov8
}  // namespace KZ
