#pragma once
// The pre-processor of "Image" inputs: one JPEG stream or one buffer of raw
// pixels becomes one model input tensor of the configured shape. Nothing is
// resized: the image must already have the model's size.

#include <cstddef>
#include <vector>

#include "Core/PrePostProcessors/kz_preprocess_base.h"
#include "Utilities/ImageUtils.h"
#include "Utilities/kz_tensor_structs.h"

KZ_TRACE_GROUP_DECLARE(ImagePreprocess);

namespace KZ {

class ImagePreprocess : public PreprocessBase {
public:
    // Decode or reinterpret, rotate, normalise, quantise or make float, slice
    // 2x2 and transpose to NCHW, each step only when configured. Changes no
    // member: one configured object may serve several threads at once.
    BasicTensorVector forward(BasicTensor&& input) override;
    void configure(const ModelParamsReadAccess& params, size_t input_index) override;

private:
    enum class ImageFormat { JPEG = 0, RAW = 1 };
    enum class SliceType { None = 0, Slice2 = 1 };

    BasicTensor decode(BasicTensor&& input) const;
    void rotate(BasicTensor& tensor) const;
    // True when it already wrote the values in NCHW order.
    bool convertValues(BasicTensor& tensor) const;
    bool toFloat(BasicTensor& tensor, bool scale_enabled, const std::vector<float>& mean,
                 const std::vector<float>& std_dev, bool to_nchw) const;
    // Refuses (error id 10) a normalised float image holding a value that is not finite.
    void normalisedFloatsFiniteCheck(const BasicTensor& tensor) const;
    void quantize(BasicTensor& tensor) const;
    void slice(BasicTensor& tensor) const;

    bool m_quant_enabled = false;
    bool m_nchw = false;
    float m_quant_offset = 0.0f;
    float m_inverse_quant_scale = 1.0f;
    BasicTensor::shape_t m_shape;
    ImageFormat m_image_format = ImageFormat::JPEG;
    SliceType m_slice_type = SliceType::None;
    PixelFormat m_pixel_format = PixelFormat::None;
    KZType m_raw_data_type = KZ_UNDEFINED;
    bool m_scale_enabled = true;
    double m_scale_coefficient = 1.0 / 255;
    std::vector<float> m_mean;
    std::vector<float> m_std;
    int m_rotation = 0;
    bool m_rotate = false;
    bool m_normalize = false;
    bool m_quantize = false;
    bool m_slice = false;
};

}  // namespace KZ
