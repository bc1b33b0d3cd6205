/*
 * Turns one input frame into the list of tensors a model consumes. Preprocess builds one handler
 * per PRE_PROCESS entry and configures it at once, so forward only has to pair frame tensor i with
 * handler i and join the results. The tensor handler settles its types, shape, scale and offset
 * during configure and converts between float and bytes in forward; the prompt handler only
 * relabels its data as a flat run of 8-bit elements. Configuration must therefore come before any
 * forward call, and tensors are moved through the whole chain.
 */
#include "Core/PrePostProcessors/kz_preprocess_base.h"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "Core/PrePostProcessors/kz_preprocess_audio.h"
#include "Core/PrePostProcessors/kz_preprocess_image.h"
#include "Core/PrePostProcessors/kz_preprocess_quant_scale.h"
#include "Core/PrePostProcessors/kz_preprocess_value_checks.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_model_parameters.h"

namespace KZ {

namespace {

// The type names match exactly, including case. No return follows the error at the end, so this
// function relies on KZ_ERROR_ADD not coming back.
std::unique_ptr<PreprocessBase> preprocessorMake(const std::string& type)
{
    if (type == "Image") {
        return std::make_unique<ImagePreprocess>();
    }
    if (type == "Tensor") {
        return std::make_unique<TensorPreprocess>();
    }
    if (type == "Prompt") {
        return std::make_unique<PromptPreprocess>();
    }
    if (type == "Audio") {
        return std::make_unique<AudioPreprocess>();
    }
    KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Preprocessor: unknown input type '" + type + "'");
}

// A quantised value as a byte: clamped to 0..255, and 0 for NaN, whose
// conversion to an integer would be undefined.
uint8_t quantizedByte(float value)
{
    // The negated test is deliberate: NaN fails every ordered comparison, so it lands here,
    // whereas value <= 0.0f would let it through to the cast.
    if (!(value > 0.0f)) {
        return 0;
    }
    return value >= 255.0f ? 255 : static_cast<uint8_t>(value);
}

// The quantisation offset as a zero point: truncated, clamped to the range of
// int64_t, and 0 for NaN.
int64_t zeroPointOf(float offset)
{
    if (std::isnan(offset)) {
        return 0;
    }
    constexpr float lowest = -9223372036854775808.0f;  // -2^63, exact as a float
    // Both limits are tested before the cast because converting an out-of-range float to an
    // integer is undefined.
    if (offset <= lowest) {
        return std::numeric_limits<int64_t>::min();
    }
    // -lowest is 2^63, one more than int64_t can hold, so equality has to saturate too. The next
    // smaller float is 2^63 - 2^39, which converts exactly.
    if (offset >= -lowest) {
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(offset);
}

}  // namespace

Preprocess::Preprocess(const ModelParamsReadAccess& params)
{
    const size_t input_count = params.sectionSizeGet("PRE_PROCESS");
    KZ_TRACE_SCOPE_PRINTF(BasePreprocess, KZTrace::lvlFull, "BasePreprocess::Preprocess::Preprocess",
                          "Found %zu inputs in PRE_PROCESS section.", input_count);
    for (size_t i = 0; i < input_count; ++i) {
        const std::string type = params.InputType_get(i);
        KZ_TRACE_POINT_PRINTF(BasePreprocess, KZTrace::lvlFull, "BasePreprocess::CreatePreprocessor",
                              "Creating preprocessor for input index %zu of type '%s'", i, type.c_str());
        // Handlers are appended in section order, so a handler's position equals its input index;
        // forward depends on this.
        m_preprocessors.push_back(preprocessorMake(type));
        m_preprocessors.back()->configure(params, i);
    }
}

BasicTensorVector Preprocess::forward(BasicTensorVector&& frame)
{
    KZ_TRACE_SCOPE_PRINTF(BasePreprocess, KZTrace::lvlBasic, "BasePreprocess::Preprocess::forward",
                          "Processing %zu tensors through %zu preprocessors.", frame.size(), m_preprocessors.size());
    // Checked before any tensor is moved out of the frame, and it keeps the index into
    // m_preprocessors within bounds below.
    if (frame.size() != m_preprocessors.size()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "Preprocessor: the number of elements in the input frame data " + std::to_string(frame.size()) +
                         " does not match the number of model inputs " + std::to_string(m_preprocessors.size()));
    }
    BasicTensorVector model_inputs;
    for (size_t i = 0; i < frame.size(); ++i) {
        KZ_TRACE_POINT_PRINTF(BasePreprocess, KZTrace::lvlFull, "BasePreprocess::ForwardSingle", "Forwarding tensor %zu",
                              i);
        // A handler returns a vector, so one input may contribute several tensors, and positions
        // in model_inputs need not match positions in the frame.
        BasicTensorVector produced = m_preprocessors[i]->forward(std::move(frame[i]));
        for (BasicTensor& tensor : produced) {
            model_inputs.push_back(std::move(tensor));
        }
    }
    return model_inputs;
}

void TensorPreprocess::configure(const ModelParamsReadAccess& params, size_t input_index)
{
    KZ_TRACE_SCOPE_PRINTF(TensorPreprocess, KZTrace::lvlBasic, "TensorPreprocess::TensorPreprocess::configure",
                          "Configuring with cfg_idx=%zu", input_index);
    const auto shape = params.modelShapeGet(input_index, 0);
    // An empty shape is refused here because forward reshapes every input to m_shape.
    if (shape.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "Preprocessor: input tensor shape must have at least 1 dimension. Please specify InputShape or at "
                     "least one InputN/H/W/C model parameter");
    }
    m_shape.assign(shape.begin(), shape.end());

    const std::string raw_type = params.InputRawDataType_get(input_index);
    m_raw_data_type = String2KZType(raw_type);
    if (m_raw_data_type == KZ_UNDEFINED) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Tensor Preprocessor: tensor data type not supported: " + raw_type);
    }
    // Only float and uint8 inputs heed the quantisation switch. With it on, float becomes uint8
    // and uint8 stays; with it off, uint8 becomes float and float stays. Any other type passes
    // through unchanged.
    if (m_raw_data_type == KZ_FLT || m_raw_data_type == KZ_UINT8) {
        m_output_data_type = params.InputQuantEn_get(input_index) ? KZ_UINT8 : KZ_FLT;
    } else {
        m_output_data_type = m_raw_data_type;
    }
    // Where values are converted the scale must be one (quantScaleUsed); a
    // tensor that keeps its type only carries it, and there a scale of 0,
    // which describes no quantisation, is carried as 1.0.
    if (m_raw_data_type != m_output_data_type) {
        m_quant_scale = quantScaleUsed(params, input_index);
    } else {
        const float quant_scale = params.InputQuantScale_get(input_index);
        m_quant_scale = quant_scale == 0.0f ? 1.0f : quant_scale;
    }
    // As with the scale, the offset goes through quantOffsetUsed only where forward computes with
    // it; otherwise the configured value is taken as read.
    m_quant_offset = m_raw_data_type != m_output_data_type ? quantOffsetUsed(params, input_index)
                                                           : params.InputQuantOffset_get(input_index);
    // Bytes dequantised to floats: every code must stay within the float range.
    if (m_raw_data_type == KZ_UINT8 && m_output_data_type == KZ_FLT) {
        // Done once here because forward does not test its float results. With scale 0.5 and
        // offset 128, codes 0 and 255 give -64 and 63.5.
        dequantisedCodesCheck(params, input_index, m_quant_scale, m_quant_offset);
    }
    KZ_TRACE_POINT_PRINTF(TensorPreprocess, KZTrace::lvlFull, "TensorPreprocess::ConfiguredParams",
                          "RawDataType: %s, OutDataType: %s, QuantScale: %f, QuantOffset: %ld",
                          Type2String(m_raw_data_type), Type2String(m_output_data_type),
                          static_cast<double>(m_quant_scale), static_cast<long>(zeroPointOf(m_quant_offset)));
}

BasicTensorVector TensorPreprocess::forward(BasicTensor&& input)
{
    KZ_TRACE_SCOPE_PRINTF(TensorPreprocess, KZTrace::lvlBasic, "TensorPreprocess::TensorPreprocess::forward",
                          "Input tensor: id=%d, name=%s", input.m_id, input.m_name.c_str());
    BasicTensor tensor = std::move(input);
    // The reshape comes first so that the count below is in elements of the raw type, which the
    // typed loops rely on.
    tensor.reshapeTo(m_shape, m_raw_data_type);
    const uint64_t count = tensor.m_linear_size;
    if (m_raw_data_type != m_output_data_type) {
        KZ_TRACE_POINT_PRINTF(TensorPreprocess, KZTrace::lvlFull, "TensorPreprocess::TypeConversion",
                              "Element count: %zu; Converting from %s to %s", static_cast<size_t>(count),
                              Type2String(m_raw_data_type), Type2String(m_output_data_type));
    }

    if (m_raw_data_type == KZ_UINT8 && m_output_data_type == KZ_FLT) {
        // A separate tensor is needed because a float is wider than a byte: writing in place would
        // overwrite codes not yet read. The id and name carry over.
        BasicTensor converted(tensor.m_id, tensor.m_name, m_shape, KZ_FLT);
        const uint8_t* q = tensor.data<uint8_t>();
        float* out = converted.data<float>();
        for (uint64_t e = 0; e < count; ++e) {
            // The offset is removed before scaling: with scale 0.5 and offset 128, code 130 gives
            // (130 - 128) * 0.5 = 1.0.
            out[e] = (static_cast<float>(q[e]) - m_quant_offset) * m_quant_scale;
        }
        tensor = std::move(converted);
    } else if (m_raw_data_type == KZ_FLT && m_output_data_type == KZ_UINT8) {
        BasicTensor converted(tensor.m_id, tensor.m_name, m_shape, KZ_UINT8);
        const float* x = tensor.data<float>();
        uint8_t* out = converted.data<uint8_t>();
        // The scale is a positive normal number here (configure); NaN
        // products become 0 in quantizedByte.
        const float inverse_scale = 1.0f / m_quant_scale;
        // nearbyint follows the calling thread's rounding mode, so the mode is set before the
        // loop; 2.5 then gives 2 and 3.5 gives 4.
        std::fesetround(FE_TONEAREST);  // nearbyint rounds half to even
        for (uint64_t e = 0; e < count; ++e) {
            // Rounding happens before the offset is added. With scale 0.5 and offset 128, 1.3
            // becomes 2.6, rounds to 3 and is stored as 131, while 100.0 reaches 328 and saturates
            // at 255.
            out[e] = quantizedByte(std::nearbyint(x[e] * inverse_scale) + m_quant_offset);
        }
        tensor = std::move(converted);
    } else if (m_raw_data_type != m_output_data_type) {
        // configure lets the two types differ only for float and uint8, so this guards against a
        // new pair being added there without a conversion here.
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     std::string("Tensor Preprocessor: Unsupported type conversion from ") +
                         Type2String(m_raw_data_type) + " to " + Type2String(m_output_data_type));
    }

    // One scale and zero point pair describes the tensor, and it is attached even when no
    // conversion took place.
    tensor.m_quant_params.m_axis = -1;
    tensor.m_quant_params.m_scales = {{static_cast<double>(m_quant_scale), zeroPointOf(m_quant_offset)}};
    BasicTensorVector result;
    result.push_back(std::move(tensor));
    return result;
}

void PromptPreprocess::configure(const ModelParamsReadAccess& params, size_t input_index)
{
    const std::string type = params.InputRawDataType_get(input_index);
    m_data_type = String2KZType(type);
    if (m_data_type != KZ_UINT8 && m_data_type != KZ_INT8) {
        // Cleared before the error is raised, so a refused type does not remain in the member.
        m_data_type = KZ_UNDEFINED;
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Prompt Preprocessor: tensor data type not supported: " + type);
    }
}

BasicTensorVector PromptPreprocess::forward(BasicTensor&& input)
{
    BasicTensor tensor = std::move(input);
    // Worked out before the reshape, which replaces the element type: 3 elements of 4 bytes become
    // a shape of {12}. Both accepted types are one byte wide, so the byte count is also the
    // element count.
    const uint64_t bytes = tensor.m_linear_size * tensor.m_elem_size;
    tensor.reshapeTo({bytes}, m_data_type);
    BasicTensorVector result;
    result.push_back(std::move(tensor));
    return result;
}

}  // namespace KZ
