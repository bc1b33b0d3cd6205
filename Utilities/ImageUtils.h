#pragma once
// Numeric routines of image pre-processing.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KZ {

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

extern template void normalize<uint8_t>(bool, float, const std::vector<float>&, const std::vector<float>&,
                                        const uint8_t*, float*, size_t);
extern template void normalize<float>(bool, float, const std::vector<float>&, const std::vector<float>&,
                                      const float*, float*, size_t);

}  // namespace KZ
