// Quarter-turn rotation, 8-bit quantisation and 2x2 space-to-depth slicing of
// NHWC images (declared in Utilities/ImageUtils.h).

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "Utilities/ImageUtils.h"
#include "Utilities/kz_kernel_dispatch.h"

namespace {

using KZ::BasicTensor;

// Position of pixel (row, col) of an n x n image, in elements.
inline size_t pixelAt(size_t row, size_t col, size_t n, size_t channels)
{
    return (row * n + col) * channels;
}

// t = round(v * s) + z in the current rounding mode; 0 below 0 and for NaN
// (every comparison with NaN is false), 255 above 255, else truncated.
KZ_KERNEL_BODY uint8_t quantizeValue(float value, float inverse_scale, float offset)
{
    // The product is rounded before the offset is added, so a whole-number offset leaves t whole
    // and the later cast drops nothing. With value 0.5, inverse_scale 255 and offset 0, 127.5
    // rounds to 128 when halves go to even.
    const float t = std::nearbyint(value * inverse_scale) + offset;
    if (!(t >= 0.0f)) {
        return 0;
    }
    // Casting a float outside the range of uint8_t is undefined in C++, so both limits are settled
    // before the cast.
    return t > 255.0f ? uint8_t{255} : static_cast<uint8_t>(t);
}

// The __restrict pointers promise that in and out do not overlap; imageQuantize keeps this by
// writing to a newly made tensor.
template <typename In>
struct QuantizeElements {
    KZ_KERNEL_BODY void run(const In* __restrict in, uint8_t* __restrict out, size_t count, float s, float z)
    {
        for (size_t e = 0; e < count; ++e) {
            out[e] = quantizeValue(static_cast<float>(in[e]), s, z);
        }
    }
};

// Takes one pointer because input and output are the same bytes: each element is read before it is
// overwritten, and no other element depends on it.
struct QuantizeBytesInPlace {
    KZ_KERNEL_BODY void run(uint8_t* data, size_t count, float s, float z)
    {
        for (size_t e = 0; e < count; ++e) {
            data[e] = quantizeValue(static_cast<float>(data[e]), s, z);
        }
    }
};

// Writes out front to back, so in and out must be separate buffers. For a 4x4 one-channel image
// holding 0 to 15, the first output pixel is 0, 4, 1, 5 and the second 2, 6, 3, 7.
template <typename T>
void sliceImage(const T* in, T* out, size_t h, size_t w, size_t c)
{
    // Halving rounds down, so the last row or column of an odd side is never read.
    const size_t half_h = h / 2;
    const size_t half_w = w / 2;
    const size_t pixel_bytes = c * sizeof(T);
    for (size_t i = 0; i < half_h; ++i) {
        for (size_t j = 0; j < half_w; ++j) {
            // The 2x2 block read column by column: top-left, bottom-left, top-right, bottom-right.
            const size_t top = (2 * i * w + 2 * j) * c;
            // One full input row further on: w, not 2 * half_w, keeps the offset right for odd
            // widths.
            const size_t bottom = top + w * c;
            std::memcpy(out, in + top, pixel_bytes);
            std::memcpy(out + c, in + bottom, pixel_bytes);
            std::memcpy(out + 2 * c, in + top + c, pixel_bytes);
            std::memcpy(out + 3 * c, in + bottom + c, pixel_bytes);
            out += 4 * c;
        }
    }
}

}  // namespace

template <typename T>
void imageRotate(int code, T* data, size_t n, size_t channels)
{
    // Any other code leaves the image as it is, and n below 2 has nothing to move; the check also
    // keeps n - 1 from wrapping at 0.
    if (code < 1 || code > 3 || n < 2) {
        return;
    }
    const size_t last = n - 1;
    for (size_t row = 0; row < n / 2; ++row) {
        // These bounds visit each four-pixel cycle exactly once; a wider range would turn some
        // pixels again. For n = 3 they give 2 cycles, 8 pixels, and the centre stays put; for n =
        // 4, 4 cycles cover all 16.
        for (size_t col = 0; col < (n + 1) / 2; ++col) {
            // The four pixels that a quarter turn moves into each other's places.
            T* const p0 = data + pixelAt(row, col, n, channels);
            T* const p1 = data + pixelAt(col, last - row, n, channels);
            T* const p2 = data + pixelAt(last - row, last - col, n, channels);
            T* const p3 = data + pixelAt(last - col, row, n, channels);
            for (size_t k = 0; k < channels; ++k) {
                if (code == 1) {  // clockwise: each pixel moves on to the next place of the cycle
                    // p3 is overwritten first, so its value is saved for p0, the last place
                    // filled.
                    const T moved = p3[k];
                    p3[k] = p2[k];
                    p2[k] = p1[k];
                    p1[k] = p0[k];
                    p0[k] = moved;
                } else if (code == 3) {
                    const T moved = p0[k];
                    p0[k] = p1[k];
                    p1[k] = p2[k];
                    p2[k] = p3[k];
                    p3[k] = moved;
                } else {
                    // A half turn only exchanges opposite places, so two swaps complete the cycle.
                    std::swap(p0[k], p2[k]);
                    std::swap(p1[k], p3[k]);
                }
            }
        }
    }
}

template <typename T>
void imageQuantize(BasicTensor& tensor, float inverse_scale, float offset)
{
    // std::nearbyint in quantizeValue follows the current rounding mode; this one sends halves to
    // the even neighbour, 2.5 to 2 and 3.5 to 4.
    std::fesetround(FE_TONEAREST);
    if (tensor.data<T>() == nullptr) {
        return;  // no data of this element type
    }
    const size_t count = tensor.m_linear_size;
    if constexpr (std::is_same_v<T, uint8_t>) {
        KZ::runKernel<QuantizeBytesInPlace>(tensor.data<uint8_t>(), count, inverse_scale, offset);
    } else {
        // The element type changes, so the result needs its own storage; it can start
        // uninitialized because the kernel writes all count elements.
        BasicTensor quantized(BasicTensor::uninitialized, tensor.m_id, tensor.m_name, tensor.m_shape, KZ_UINT8);
        KZ::runKernel<QuantizeElements<T>>(static_cast<const T*>(tensor.data<T>()), quantized.data<uint8_t>(), count,
                                           inverse_scale, offset);
        // Replaced only after the kernel has run, since its input pointer leads into the old
        // tensor's data.
        tensor = std::move(quantized);
    }
}

// Reports the new sides and channel count through h, w and c, for example 4x6x3 becomes 2x3x12,
// while the tensor keeps its m_shape.
template <typename T>
void imageSlice(size_t& h, size_t& w, size_t& c, BasicTensor& tensor)
{
    const size_t in_h = h;
    const size_t in_w = w;
    const size_t in_c = c;
    h = in_h / 2;
    w = in_w / 2;
    c = 4 * in_c;

    const size_t image = in_h * in_w * in_c;
    // A zero side or channel count gives no images instead of a division by zero.
    const size_t images = image != 0 ? tensor.m_linear_size / image : 0;
    // Even sides with whole images rewrite every element; otherwise the rest keeps the input's values.
    const bool rewritten_whole = in_h % 2 == 0 && in_w % 2 == 0 && images * image == tensor.m_linear_size;
    BasicTensor sliced = rewritten_whole ? BasicTensor(BasicTensor::uninitialized, tensor.m_id, tensor.m_name,
                                                       tensor.m_shape, tensor.dataTypeGet(), tensor.m_quant_params)
                                         : BasicTensor(tensor.m_id, tensor.m_name, tensor.m_shape,
                                                       tensor.dataTypeGet(), tensor.m_quant_params);
    const T* const in = tensor.data<T>();
    T* const out = sliced.data<T>();
    if (in == nullptr || out == nullptr) {
        return;  // no data of this element type
    }
    // Two 5x5x1 images hold 50 elements but slice to 2 * 16 = 32, so the last 18 keep the values
    // copied here.
    if (!rewritten_whole) {
        std::memcpy(out, in, tensor.m_linear_size * sizeof(T));
    }
    // Equals image for even sides; for odd ones it is smaller, so the sliced images are packed
    // closer together than the input ones.
    const size_t sliced_image = h * w * c;
    for (size_t index = 0; index < images; ++index) {
        sliceImage(in + index * image, out + index * sliced_image, in_h, in_w, in_c);
    }
    tensor = std::move(sliced);
}

// The templates are defined in this source file, so other sources can link only against the
// element types instantiated here.
template void imageRotate<uint8_t>(int, uint8_t*, size_t, size_t);
template void imageRotate<float>(int, float*, size_t, size_t);
template void imageQuantize<uint8_t>(BasicTensor&, float, float);
template void imageQuantize<float>(BasicTensor&, float, float);
template void imageSlice<uint8_t>(size_t&, size_t&, size_t&, BasicTensor&);
template void imageSlice<float>(size_t&, size_t&, size_t&, BasicTensor&);
