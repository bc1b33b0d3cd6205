// Value-changing operations of BasicTensor: element conversion, the in-place
// NHWC/NCHW layout transforms (kernels in kz_tensor_layout.cpp) and dequantisation.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>
#include <vector>

#include "Utilities/kz_assert.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_kernel_dispatch.h"
#include "Utilities/kz_tensor_layout.h"
#include "Utilities/kz_tensor_structs.h"
#include "Utilities/kz_tensor_type_traits.h"

namespace KZ {

namespace {

// The ordinary numeric conversion. Floating point to integer truncates toward
// zero; values outside the target's range saturate and NaN gives 0, so the
// result is always defined.
template <typename Source, typename Target>
inline Target convertValue(Source value)
{
    if constexpr (std::is_floating_point_v<Source> && std::is_integral_v<Target>) {
        const double wide = static_cast<double>(value);
        if (std::isnan(wide)) {
            return 0;
        }
        // Values strictly between min - 1 and max + 1 truncate into range (both bounds are exact
        // in double, or round to the limit itself for 64-bit targets, which saturates the same).
        const double lower = static_cast<double>(std::numeric_limits<Target>::min()) - 1.0;
        const double upper = static_cast<double>(std::numeric_limits<Target>::max()) + 1.0;
        if (wide <= lower) {
            return std::numeric_limits<Target>::min();
        }
        if (wide >= upper) {
            return std::numeric_limits<Target>::max();
        }
        return static_cast<Target>(value);
    } else {
        return static_cast<Target>(value);
    }
}

template <typename Source, typename Target>
void convertElements(const void* source, Target* target, uint64_t count)
{
    const Source* input = static_cast<const Source*>(source);
    for (uint64_t index = 0; index < count; ++index) {
        target[index] = convertValue<Source, Target>(input[index]);
    }
}

// The word that names an input type in the dequantisation type-mismatch message.
template <typename T>
const char* dequantizeTypeWord()
{
    if constexpr (std::is_same_v<T, float>) {
        return "float";
    } else if constexpr (std::is_same_v<T, double>) {
        return "double";
    } else if constexpr (sizeof(T) == 1) {
        return "char";
    } else {
        return "int";
    }
}

// Dequantises `count` elements that come in runs of `run` elements sharing one
// entry, the runs cycling through the `entry_count` entries: (code - zero) in
// float, times the scale in Scale's precision.
template <typename In, typename Out, typename Scale>
struct DequantizeElements {
    KZ_KERNEL_BODY void run(const In* __restrict input, Out* __restrict output, uint64_t count, uint64_t run,
                            const float* zero, const Scale* scale, uint64_t entry_count)
    {
        if (run == 1) {
            // Entry per element of the last axis: vectorise across the entries.
            for (uint64_t base = 0; base < count; base += entry_count) {
                const uint64_t width = std::min(entry_count, count - base);
                const In* const in = input + base;
                Out* const out = output + base;
                for (uint64_t e = 0; e < width; ++e) {
                    out[e] = static_cast<Out>(static_cast<Scale>(static_cast<float>(in[e]) - zero[e]) * scale[e]);
                }
            }
            return;
        }
        uint64_t index = 0;
        while (index < count) {
            for (uint64_t e = 0; e < entry_count; ++e) {
                const float entry_zero = zero[e];
                const Scale entry_scale = scale[e];
                const uint64_t end = std::min(index + run, count);
                for (; index < end; ++index) {
                    output[index] = static_cast<Out>(static_cast<Scale>(static_cast<float>(input[index]) - entry_zero) *
                                                     entry_scale);
                }
            }
        }
    }
};

// Entries shorter than this per element of the last axis are repeated to this length at least.
constexpr uint64_t g_min_dequantize_cycle = 1024;

template <typename T>
std::vector<T> repeated(const std::vector<T>& values, uint64_t times)
{
    std::vector<T> result;
    result.reserve(values.size() * times);
    for (uint64_t time = 0; time < times; ++time) {
        result.insert(result.end(), values.begin(), values.end());
    }
    return result;
}

// True when every scale is a float value. The difference (code - zero) is a
// float, and the product of two floats is exact in double, so rounding that
// product to float once gives what a float multiplication gives: the float
// kernel then equals the double one bit for bit, at twice the vector width.
bool scalesAreFloats(const std::vector<TensorQuantParams::scale_t>& scales)
{
    return std::all_of(scales.begin(), scales.end(), [](const TensorQuantParams::scale_t& entry) {
        return static_cast<double>(static_cast<float>(entry.m_scale)) == entry.m_scale;
    });
}

}  // namespace

BasicTensor BasicTensor::convert(KZType type) const
{
    BasicTensor result;
    tensor_detail::visitKZType(type, [&](auto tag) { result = convert<typename decltype(tag)::type>(); });
    return result;
}

template <typename T>
BasicTensor BasicTensor::convert() const
{
    if (m_type == nullptr) {
        return BasicTensor();  // the empty tensor has no elements to convert
    }
    BasicTensor result;
    result.alloc<T>(m_id, m_name, m_shape, m_quant_params, nullptr);
    T* const target = result.data<T>();
    const uint64_t count = std::min(m_linear_size, result.m_linear_size);
    // A raw byte source has no element type to convert from: the result stays zero-filled.
    tensor_detail::visitKZType(dataTypeGet(), [&](auto tag) {
        convertElements<typename decltype(tag)::type, T>(m_data, target, count);
    });
    return result;
}

namespace {

// Layout transforms need a four-dimensional tensor of a known element type.
void layoutTransformCheck(KZType type, const BasicTensor::shape_t& shape)
{
    if (type == KZ_UNDEFINED) {
        KZ_ASSERT_FAIL() << "The type of tensor is not supported: " << Type2String(type);
    }
    KZ_ASSERT_EQ(shape.size(), 4u) << "Layout transforms need a four-dimensional tensor, not "
                                   << BasicTensor::shapeStringGet(shape);
}

}  // namespace

void BasicTensor::NHWCToNCHW()
{
    layoutTransformCheck(dataTypeGet(), m_shape);

    const uint64_t batches = m_shape[0];
    const uint64_t pixels = m_shape[1] * m_shape[2];
    const uint64_t channels = m_shape[3];
    if (batches * pixels * channels != 0) {
        tensor_detail::splitChannelsInPlace(m_data, m_elem_size, batches, pixels, channels);
    }
    m_shape = {m_shape[0], m_shape[3], m_shape[1], m_shape[2]};
}

void BasicTensor::NCHWToNHWC()
{
    layoutTransformCheck(dataTypeGet(), m_shape);

    const uint64_t batches = m_shape[0];
    const uint64_t channels = m_shape[1];
    const uint64_t pixels = m_shape[2] * m_shape[3];
    if (batches * pixels * channels != 0) {
        tensor_detail::mergeChannelsInPlace(m_data, m_elem_size, batches, pixels, channels);
    }
    m_shape = {m_shape[0], m_shape[2], m_shape[3], m_shape[1]};
}

void BasicTensor::quantScalesCheck(const std::string& error_prefix) const
{
    const auto& scales = m_quant_params.m_scales;
    for (size_t entry = 0; entry < scales.size(); ++entry) {
        const double scale = scales[entry].m_scale;
        // Dequantised values are floats: a scale beyond the float range makes every code but the zero point infinite.
        if (!(std::isfinite(scale) && scale > 0.0 && scale <= std::numeric_limits<float>::max())) {
            std::ostringstream text;
            text << error_prefix << "tensor '" << m_name << "' (id " << m_id << ") has quantization scale " << scale
                 << " in entry " << entry << "; a scale must be a finite positive number within the float range";
            KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, text.str());
        }
    }
}

namespace {

// Raises when some code of the integer type T_IN, less its zero point, times
// the scale is beyond the float range: such codes would dequantise to
// infinities, which read as no value at all.
template <typename T_IN>
void dequantizedRangeCheck(const BasicTensor& tensor)
{
    if constexpr (std::is_integral_v<T_IN>) {
        const auto& scales = tensor.m_quant_params.m_scales;
        for (size_t entry = 0; entry < scales.size(); ++entry) {
            const double zero = static_cast<double>(scales[entry].m_zero);
            const double farthest = std::max(static_cast<double>(std::numeric_limits<T_IN>::max()) - zero,
                                             zero - static_cast<double>(std::numeric_limits<T_IN>::lowest()));
            if (farthest * scales[entry].m_scale > static_cast<double>(std::numeric_limits<float>::max())) {
                std::ostringstream text;
                text << "Dequantize: tensor '" << tensor.m_name << "' (id " << tensor.m_id
                     << ") has quantization scale " << scales[entry].m_scale << " in entry " << entry
                     << ", at which its codes dequantise beyond the float range";
                KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, text.str());
            }
        }
    }
}

}  // namespace

template <typename T_IN, typename T_OUT>
void BasicTensor::dequantize()
{
    // Checked before anything else: a bad scale is the tensor's fault whatever its size.
    quantScalesCheck("Dequantize: ");
    dequantizedRangeCheck<T_IN>(*this);
    if (m_linear_size == 0) {
        return;
    }
    const T_IN* const input = data<T_IN>();
    if (input == nullptr) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "Dequantize: tensor data type " + numpyTypeGet() + " does not match requested " +
                         dequantizeTypeWord<T_IN>());
    }

    // Elements come in runs of `run` that share an entry; `entries` runs cycle through the entry list.
    uint64_t entries = 1;
    uint64_t run = m_linear_size;
    const int32_t axis = m_quant_params.m_axis;
    if (axis >= 0) {
        if (static_cast<uint64_t>(axis) >= m_shape.size()) {
            KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                         "Dequantize: tensor quantization axis " + std::to_string(axis) + " is out of range 0.." +
                             std::to_string(m_shape.size()));
        }
        entries = m_shape[axis];
        run = 1;
        for (size_t dim = static_cast<size_t>(axis) + 1; dim < m_shape.size(); ++dim) {
            run *= m_shape[dim];
        }
    }
    const auto& scales = m_quant_params.m_scales;
    if (scales.size() != entries) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "Dequantize: tensor quantization has " + std::to_string(scales.size()) +
                         " scale/zero-point entries, while " + std::to_string(entries) +
                         (axis >= 0 ? " are expected for axis " + std::to_string(axis) : std::string(" is expected")));
    }

    std::unique_ptr<unsigned char[]> buffer(new unsigned char[m_linear_size * sizeof(T_OUT)]);
    T_OUT* const output = reinterpret_cast<T_OUT*>(buffer.get());
    // With an entry per element of the last axis the entries cycle every `entries` elements; a short
    // cycle is repeated so that the kernel's vector loop runs long between restarts.
    const uint64_t repeats = (run == 1 && entries < g_min_dequantize_cycle) ? g_min_dequantize_cycle / entries + 1 : 1;
    const std::vector<float> zeros = repeated(m_quant_params.quant_zeros<float>(), repeats);
    if (scalesAreFloats(scales)) {
        const std::vector<float> factors = repeated(m_quant_params.quant_scales<float>(), repeats);
        runKernel<DequantizeElements<T_IN, T_OUT, float>>(input, output, m_linear_size, run,
                                                           static_cast<const float*>(zeros.data()),
                                                           static_cast<const float*>(factors.data()), zeros.size());
    } else {
        const std::vector<double> factors = repeated(m_quant_params.quant_scales<double>(), repeats);
        runKernel<DequantizeElements<T_IN, T_OUT, double>>(input, output, m_linear_size, run,
                                                            static_cast<const float*>(zeros.data()),
                                                            static_cast<const double*>(factors.data()), zeros.size());
    }

    if (!m_external) {
        delete[] static_cast<unsigned char*>(m_data);
    }
    m_data = buffer.release();
    m_external = false;
    m_elem_size = sizeof(T_OUT);
    m_type = &typeid(T_OUT);
}

#define KZ_INSTANTIATE_TENSOR_OPERATIONS(T)                 \
    template BasicTensor BasicTensor::convert<T>() const;  \
    template void BasicTensor::dequantize<T, float>();
KZ_INSTANTIATE_TENSOR_OPERATIONS(float)
KZ_INSTANTIATE_TENSOR_OPERATIONS(uint8_t)
KZ_INSTANTIATE_TENSOR_OPERATIONS(int8_t)
KZ_INSTANTIATE_TENSOR_OPERATIONS(uint16_t)
KZ_INSTANTIATE_TENSOR_OPERATIONS(int16_t)
KZ_INSTANTIATE_TENSOR_OPERATIONS(int32_t)
KZ_INSTANTIATE_TENSOR_OPERATIONS(int64_t)
KZ_INSTANTIATE_TENSOR_OPERATIONS(double)
KZ_INSTANTIATE_TENSOR_OPERATIONS(uint32_t)
KZ_INSTANTIATE_TENSOR_OPERATIONS(uint64_t)
#undef KZ_INSTANTIATE_TENSOR_OPERATIONS

}  // namespace KZ
