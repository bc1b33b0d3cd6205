#include "Core/PrePostProcessors/kz_preprocess_image.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "Core/PrePostProcessors/kz_preprocess_quant_scale.h"
#include "Core/PrePostProcessors/kz_preprocess_value_checks.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

std::string upperCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::toupper(letter)); });
    return text;
}

// Quarter turns of an angle in degrees, halves away from zero.
long quarterTurns(int angle)
{
    return std::lround(static_cast<double>(angle) / 90.0);
}

// A zero point that a tensor can carry: truncated toward zero, NaN as 0, saturated at the int64 limits.
int64_t zeroPointOf(float offset)
{
    if (std::isnan(offset)) {
        return 0;
    }
    constexpr float limit = 0x1.fffffep+62f;  // the largest float below 2^63
    return static_cast<int64_t>(std::clamp(offset, -limit, limit));
}

bool allEqual(const std::vector<float>& values, float value)
{
    return std::all_of(values.begin(), values.end(), [value](float item) { return item == value; });
}

// Calls action with a null pointer of the tensor's element type, uint8_t or float.
template <typename Action>
void visitPixelType(const BasicTensor& tensor, Action&& action)
{
    if (tensor.dataTypeGet() == KZ_UINT8) {
        action(static_cast<uint8_t*>(nullptr));
    } else if (tensor.dataTypeGet() == KZ_FLT) {
        action(static_cast<float*>(nullptr));
    } else {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Unsupported raw data type");
    }
}

}  // namespace

void ImagePreprocess::configure(const ModelParamsReadAccess& params, size_t input_index)
{
    const size_t i = input_index;
    m_quant_enabled = params.InputQuantEn_get(i);
    m_quant_offset = params.InputQuantOffset_get(i);

    const std::string image_format = params.InputImgFmt_get(i);
    if (image_format == "JPEG") {
        m_image_format = ImageFormat::JPEG;
    } else if (image_format == "RAW") {
        m_image_format = ImageFormat::RAW;
    } else {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Unknown image format " + image_format);
    }

    const std::string color_space = params.InputColorSpace_get(i);
    if (color_space == "RGB") {
        m_pixel_format = PixelFormat::RGB;
    } else if (color_space == "BGR") {
        m_pixel_format = PixelFormat::BGR;
    } else if (color_space == "RGBA") {
        m_pixel_format = PixelFormat::RGBA;
    } else {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Unknown image color space " + color_space);
    }

    m_slice_type = params.InputImgSliceType_get(i) == "SLICE2" ? SliceType::Slice2 : SliceType::None;

    if (m_image_format == ImageFormat::RAW) {
        const std::string raw_type = params.InputRawDataType_get(i);
        m_raw_data_type = String2KZType(raw_type);
        if (m_raw_data_type != KZ_FLT && m_raw_data_type != KZ_UINT8) {
            KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Not supported raw data type " + raw_type);
        }
    }

    m_mean = params.InputNormMean_get(i);
    m_std = params.InputNormStd_get(i);
    m_scale_enabled = params.InputScaleEn_get(i);
    m_scale_coefficient = params.InputScaleCoeff_get(i);
    if (m_mean.size() != m_std.size()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Image normalization mean and StDev arrays must have equal size");
    }

    const std::vector<size_t> shape = params.modelShapeGet(i, 4);
    m_shape.assign(shape.begin(), shape.end());
    const std::string layout = upperCase(params.InputTensorLayout_get(i));
    const int angle = params.InputImgRotation_get(i);

    // Flags.
    const std::string agent = params.RuntimeAgent_get(0);
    m_nchw = layout == "NCHW" || (layout == "AUTO" && (agent == "OPENVINO" || agent == "ONNX" || agent == "TENSORRT"));
    // A negative angle turns the other way round: -90 degrees is 270.
    const long turns = quarterTurns(angle);
    m_rotation = static_cast<int>(((turns % 4) + 4) % 4);
    m_rotate = m_rotation != 0 && m_shape[1] == m_shape[2];
    m_quantize = m_quant_enabled;
    m_slice = m_slice_type == SliceType::Slice2;
    m_normalize = m_scale_enabled || !m_mean.empty();
    // Pass-through: a model that takes the 8-bit image as it is. Stored model
    // documents were tuned against this rule, which ignores the scale and the
    // coefficient.
    if (m_normalize && m_quant_enabled && (allEqual(m_mean, 0.0f) || allEqual(m_std, 1.0f)) &&
        m_quant_offset == 0.0f) {
        m_normalize = false;
        m_quantize = false;
    }
    // The scale counts only where values are quantised with it, and there it
    // must be one that can quantise (quantScaleUsed).
    m_inverse_quant_scale = 1.0f;
    if (m_quantize) {
        m_inverse_quant_scale = static_cast<float>(1.0 / static_cast<double>(quantScaleUsed(params, i)));
        m_quant_offset = quantOffsetUsed(params, i);
    }
    // Likewise the coefficient and the lists, where values are normalised with
    // them: none may make every value non-finite or the same.
    if (m_normalize) {
        if (m_scale_enabled) {
            m_scale_coefficient = scaleCoefficientUsed(params, i);
        }
        normalisationListsCheck(params, i, m_mean, m_std);
        // Pixels of 8 bits lie in 0..255, so the document alone decides
        // whether their normalised values stay within the float range; float
        // pixels are checked as they come (convertValues).
        if (m_image_format == ImageFormat::JPEG || m_raw_data_type == KZ_UINT8) {
            (void)normalisedRangeCheck(params, i, m_scale_enabled, static_cast<float>(m_scale_coefficient), m_mean,
                                       m_std, {0.0f, 255.0f}, "8-bit pixel values");
        }
    }

    KZ_TRACE_POINT_PRINTF(ImagePreprocess, KZTrace::lvlFull, "ImagePreprocess::configure",
                          "input %zu: %s %s, shape %s, rotation %d, normalize %d, quantize %d (scale %f, offset %f), "
                          "slice %d, NCHW %d",
                          i, image_format.c_str(), color_space.c_str(), BasicTensor::shapeStringGet(m_shape).c_str(),
                          m_rotate ? m_rotation : 0, m_normalize, m_quantize,
                          static_cast<double>(m_inverse_quant_scale), static_cast<double>(m_quant_offset), m_slice,
                          m_nchw);
}

BasicTensorVector ImagePreprocess::forward(BasicTensor&& input)
{
    KZ_TRACE_SCOPE(ImagePreprocess, KZTrace::lvlDetailed, "ImagePreprocess::forward");
    BasicTensor tensor = decode(std::move(input));
    if (m_rotate) {
        KZ_TRACE_SCOPE(ImagePreprocess, KZTrace::lvlFull, "ImagePreprocess::decode_image::rotate");
        rotate(tensor);
    }
    const bool transposed = convertValues(tensor);
    if (m_slice) {
        KZ_TRACE_SCOPE(ImagePreprocess, KZTrace::lvlFull, "ImagePreprocess::forward::slice");
        slice(tensor);
    }
    if (m_nchw && !transposed) {
        KZ_TRACE_SCOPE(ImagePreprocess, KZTrace::lvlFull, "ImagePreprocess::forward::roll_dimensions");
        tensor.NHWCToNCHW();
    }
    BasicTensorVector result;
    result.push_back(std::move(tensor));
    return result;
}

BasicTensor ImagePreprocess::decode(BasicTensor&& input) const
{
    BasicTensor frame = std::move(input);  // consumed whatever happens
    if (m_image_format == ImageFormat::JPEG) {
        KZ_TRACE_SCOPE(ImagePreprocess, KZTrace::lvlFull, "ImagePreprocess::forward::jpeg_decompress");
        std::vector<std::string> warnings;
        BasicTensor image = jpeg_decompress(frame, m_pixel_format, m_shape, warnings);
        for (const std::string& warning : warnings) {
            KZ_TRACE_POINT_PRINTF(ImagePreprocess, KZTrace::lvlBasic, "ImagePreprocess::jpeg_warning",
                                  "JPEG library warning: %s", warning.c_str());
        }
        return image;
    }
    if (m_image_format == ImageFormat::RAW) {
        if (m_raw_data_type != KZ_FLT && m_raw_data_type != KZ_UINT8) {
            KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Unsupported raw data type");
        }
        frame.reshapeTo(m_shape, m_raw_data_type);
        return frame;
    }
    KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Unsupported image format");
}

void ImagePreprocess::rotate(BasicTensor& tensor) const
{
    // Every image of a batch turns.
    const size_t side = m_shape[1];
    const size_t channels = m_shape[3];
    const size_t image = side * side * channels;
    visitPixelType(tensor, [&](auto tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        T* const data = tensor.data<T>();
        for (size_t index = 0; index < m_shape[0]; ++index) {
            imageRotate<T>(m_rotation, data + index * image, side, channels);
        }
    });
}

bool ImagePreprocess::convertValues(BasicTensor& tensor) const
{
    const bool bytes = tensor.dataTypeGet() == KZ_UINT8;
    // Without quantisation or slicing in between, normalising writes NCHW
    // directly: one pass instead of normalising and transposing.
    const bool to_nchw = m_nchw && !m_slice && !m_quantize;
    if (m_normalize) {
        KZ_TRACE_SCOPE(ImagePreprocess, KZTrace::lvlFull, "ImagePreprocess::forward::normalize");
        const bool transposed = toFloat(tensor, m_scale_enabled, m_mean, m_std, to_nchw);
        if (m_quantize) {
            quantize(tensor);  // saturates: every value gives a byte
        } else if (!bytes) {
            normalisedFloatsFiniteCheck(tensor);
        }
        return transposed;
    }
    if (m_quantize) {
        quantize(tensor);
    } else if (bytes && !m_quant_enabled) {
        // The same values as floats: the unscaled form of normalisation.
        return toFloat(tensor, false, {}, {}, to_nchw);
    }
    // Otherwise float data stays, and 8-bit data under the pass-through rule stays 8-bit.
    return false;
}

bool ImagePreprocess::toFloat(BasicTensor& tensor, bool scale_enabled, const std::vector<float>& mean,
                              const std::vector<float>& std_dev, bool to_nchw) const
{
    // Without scaling the coefficient is not applied, and not checked either.
    const float coefficient = scale_enabled ? static_cast<float>(m_scale_coefficient) : 1.0f;
    if (to_nchw) {
        const BasicTensor::shape_t& shape = tensor.m_shape;
        BasicTensor planes(BasicTensor::uninitialized, tensor.m_id, tensor.m_name,
                           {shape[0], shape[3], shape[1], shape[2]}, KZ_FLT, tensor.m_quant_params);
        bool written = false;
        visitPixelType(tensor, [&](auto tag) {
            using T = std::remove_pointer_t<decltype(tag)>;
            written = normalizeToNCHW(scale_enabled, coefficient, mean, std_dev, tensor.data<T>(),
                                      planes.data<float>(), shape[0], shape[1] * shape[2], shape[3]);
        });
        if (written) {
            tensor = std::move(planes);
            return true;
        }
    }
    if (tensor.dataTypeGet() == KZ_UINT8) {
        BasicTensor values(BasicTensor::uninitialized, tensor.m_id, tensor.m_name, tensor.m_shape, KZ_FLT,
                           tensor.m_quant_params);
        normalize(scale_enabled, coefficient, mean, std_dev, tensor.data<uint8_t>(), values.data<float>(),
                  tensor.m_linear_size);
        tensor = std::move(values);
    } else {
        float* const data = tensor.data<float>();
        normalize(scale_enabled, coefficient, mean, std_dev, data, data, tensor.m_linear_size);
    }
    return false;
}

// A float pixel can be anything: one that the coefficient, a mean or a
// deviation takes beyond the float range (or a NaN or an infinity itself)
// would reach the model as a value that is none.
void ImagePreprocess::normalisedFloatsFiniteCheck(const BasicTensor& tensor) const
{
    const float* const values = tensor.data<float>();
    const uint64_t count = tensor.m_linear_size;
    const float* const first = std::find_if(values, values + count, [](float value) { return !std::isfinite(value); });
    if (first == values + count) {
        return;
    }
    std::ostringstream text;
    text << "ImagePreprocess: value " << (first - values) << " of the normalised float image is " << *first
         << "; a float image is refused when a pixel is not finite or normalises beyond the float range";
    KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE, text.str());
}

void ImagePreprocess::quantize(BasicTensor& tensor) const
{
    KZ_TRACE_SCOPE(ImagePreprocess, KZTrace::lvlFull, "ImagePreprocess::forward::quantize");
    const float s = m_inverse_quant_scale;
    const float z = m_quant_offset;
    if (tensor.dataTypeGet() == KZ_UINT8 && s == 1.0f && z == 0.0f) {
        return;  // already the quantised values
    }
    visitPixelType(tensor, [&](auto tag) { imageQuantize<std::remove_pointer_t<decltype(tag)>>(tensor, s, z); });
    tensor.m_quant_params.m_axis = -1;
    tensor.m_quant_params.m_scales = {{static_cast<double>(1.0f / s), zeroPointOf(z)}};
}

void ImagePreprocess::slice(BasicTensor& tensor) const
{
    BasicTensor::shape_t shape = tensor.m_shape;
    size_t h = shape[1];
    size_t w = shape[2];
    size_t c = shape[3];
    visitPixelType(tensor, [&](auto tag) { imageSlice<std::remove_pointer_t<decltype(tag)>>(h, w, c, tensor); });
    shape[1] = h;
    shape[2] = w;
    shape[3] = c;
    tensor.reshapeTo(shape, KZ_UNDEFINED);
}

}  // namespace KZ
