#pragma once
// Numeric routines of image pre-processing: JPEG decoding, normalisation, and
// the quarter-turn rotation, 8-bit quantisation and 2x2 space-to-depth slicing
// of NHWC images (templates over uint8_t and float).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Utilities/kz_tensor_structs.h"

namespace KZ {

// Pixel layout the decoder writes; the numbers appear in error texts.
enum class PixelFormat : int {
    None = 0,
    RGBA = 20,  // 4 channels, the fourth 255
    RGB = 45,
    BGR = 46,
};

// 3 for RGB and BGR, 4 for RGBA, 0 for any other value.
size_t pixelFormatChannels(PixelFormat format);

// Decodes the JPEG stream that fills the tensor's data buffer into a new
// KZ_UINT8 tensor [1, H, W, C] of the stored size (id 0, no name, default
// quantisation). Grayscale, RGB and YCbCr streams are accepted. A corrupt,
// truncated or non-JPEG stream raises id 8 "JPEG library error: " and the
// library's text, and so does entropy data that is corrupt or ends early
// (even when an end-of-image marker closes it); a sequential stream too short
// for the size its header declares raises id 8 before any image memory is
// allocated. So does a component that no scan codes (a progressive stream:
// no first DC scan), and arithmetic-coded data that ran out while rows were
// left and took more zero data to decode than a whole stream may end on (a
// segment holding no byte but zeros, closed by its marker, is what an encoder
// writes for the values zero data decodes to, and is taken); a progressive
// stream ending at a scan's end after every DC is decoded is taken too. A
// stream of more than 500 scans raises id 8 when its 501st scan begins.
// Another colour space or pixel format raises id 3. The
// library's settings are its accurate defaults: no scaling, no fast DCT, no
// fast upsampling, so the bytes equal those of other libjpeg-based decoders.
BasicTensor jpeg_decompress(const BasicTensor& input, PixelFormat format);

// The same for a caller that expects a size: the decoded image must hold
// exactly the bytes of `shape`, and its height, width and channel count must
// be the last three dimensions of `shape`, which the result then takes. A
// stream whose header gives another byte count raises the tensor's reshape
// error, one of the same byte count but another height, width or channel
// count raises id 5; both before any image memory is allocated. Warnings of
// the library that leave every row decoded from the stream (extraneous bytes
// between segments, say) keep the image; their texts are appended to `warnings`.
BasicTensor jpeg_decompress(const BasicTensor& input, PixelFormat format, const BasicTensor::shape_t& shape,
                            std::vector<std::string>& warnings);

// Writes `count` normalised values of `input` to `output` (the same buffer is
// allowed). x is `coefficient` when `scale_enable` is set, else 1.
//
// With mean and standard-deviation lists both non-empty and of equal length L,
// the mean list holding an entry other than 0 and the standard-deviation list
// an entry other than 1:
//     out[e] = fma(in[e], x, -mean[e % L]) * (1 / std[e % L])
// (the reciprocals computed once, in single precision). Otherwise the lists are
// ignored and out[e] = in[e] * x: a mean list of zeros also drops the division
// by the standard deviation, and a standard-deviation list of ones also drops
// the subtraction of the mean. Stored model documents rely on exactly this.
// With L equal to the channel count the lists apply per channel of NHWC data.
template <typename T_IN>
void normalize(bool scale_enable, float coefficient, const std::vector<float>& mean,
               const std::vector<float>& std_dev, const T_IN* input, float* output, size_t count);

// Whether normalize applies the lists (the full form above) or ignores them.
bool normalizeListsApply(const std::vector<float>& mean, const std::vector<float>& std_dev);

// normalize followed by the NHWC to NCHW transpose, in one pass from `input`
// (`images` NHWC images of `pixels` pixels and `channels` channels) to `output`
// (the same values in NCHW order, another buffer). It applies when the lists
// are ignored or their length divides `channels`, so that they apply per
// channel; otherwise it returns false and writes nothing.
template <typename T_IN>
bool normalizeToNCHW(bool scale_enable, float coefficient, const std::vector<float>& mean,
                     const std::vector<float>& std_dev, const T_IN* input, float* output, size_t images,
                     size_t pixels, size_t channels);

extern template void normalize<uint8_t>(bool, float, const std::vector<float>&, const std::vector<float>&,
                                        const uint8_t*, float*, size_t);
extern template void normalize<float>(bool, float, const std::vector<float>&, const std::vector<float>&,
                                      const float*, float*, size_t);
extern template bool normalizeToNCHW<uint8_t>(bool, float, const std::vector<float>&, const std::vector<float>&,
                                              const uint8_t*, float*, size_t, size_t, size_t);
extern template bool normalizeToNCHW<float>(bool, float, const std::vector<float>&, const std::vector<float>&,
                                            const float*, float*, size_t, size_t, size_t);

}  // namespace KZ

// Rotates the n x n image at `data` (`channels` values per pixel) in place:
// code 1 by 90 degrees clockwise, 2 by 180, 3 by 90 counter-clockwise; any other
// code leaves it unchanged.
template <typename T>
void imageRotate(int code, T* data, size_t n, size_t channels);

// Quantises the tensor's values to 8 bits: t = round(v * inverse_scale) + offset,
// rounding to nearest with ties to even (the calling thread's rounding mode is
// set so and stays so); 0 below 0 and for NaN, 255 above 255, else t truncated.
// The tensor ends as KZ_UINT8; a float tensor gets a new buffer and the
// default quantisation, which the caller then sets.
template <typename T>
void imageQuantize(KZ::BasicTensor& tensor, float inverse_scale, float offset);

// 2x2 space-to-depth of every H x W x C image the tensor holds: output pixel
// (i, j) takes input pixels (2i, 2j), (2i+1, 2j), (2i, 2j+1), (2i+1, 2j+1), C
// values each. Updates the dimensions to H/2, W/2, 4C (halves rounded down); the
// caller reshapes the tensor, which fails for an odd H or W.
template <typename T>
void imageSlice(size_t& h, size_t& w, size_t& c, KZ::BasicTensor& tensor);

extern template void imageRotate<uint8_t>(int, uint8_t*, size_t, size_t);
extern template void imageRotate<float>(int, float*, size_t, size_t);
extern template void imageQuantize<uint8_t>(KZ::BasicTensor&, float, float);
extern template void imageQuantize<float>(KZ::BasicTensor&, float, float);
extern template void imageSlice<uint8_t>(size_t&, size_t&, size_t&, KZ::BasicTensor&);
extern template void imageSlice<float>(size_t&, size_t&, size_t&, KZ::BasicTensor&);
