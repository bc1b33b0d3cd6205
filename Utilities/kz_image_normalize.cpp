// KZ::normalize (declared in Utilities/ImageUtils.h): pixel values into floats
// in one vectorised pass.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <type_traits>
#include <vector>

#include "Utilities/ImageUtils.h"
#include "Utilities/kz_kernel_dispatch.h"

namespace KZ {

namespace {

// out[e] = in[e] * x over distinct buffers.
template <typename In>
struct ScaleElements {
    KZ_KERNEL_BODY void run(const In* __restrict in, float* __restrict out, size_t count, float x)
    {
        for (size_t e = 0; e < count; ++e) {
            out[e] = static_cast<float>(in[e]) * x;
        }
    }
};

// Has one pointer because the __restrict pair of ScaleElements promises buffers that do not
// overlap, which would be untrue when input and output are the same array.
struct ScaleElementsInPlace {
    KZ_KERNEL_BODY void run(float* data, size_t count, float x)
    {
        for (size_t e = 0; e < count; ++e) {
            data[e] = data[e] * x;
        }
    }
};

// out[e] = fma(in[e], x, neg_mean[e % P]) * inverse_std[e % P], with the
// per-channel lists repeated to a period P that is a multiple of their length:
// the inner loop then runs over whole vectors instead of over L channels.
template <typename In>
struct AffineElements {
    KZ_KERNEL_BODY void run(const In* __restrict in, float* __restrict out, size_t count, float x,
                            const float* __restrict neg_mean, const float* __restrict inverse_std, size_t period)
    {
        // Each block starts at a multiple of the period, so k picks the same list entry as e %
        // period would. With a count of 100 and a period of 64 the blocks are 64 and 36 elements
        // wide.
        for (size_t base = 0; base < count; base += period) {
            const size_t width = std::min(period, count - base);
            const In* const block_in = in + base;
            float* const block_out = out + base;
            for (size_t k = 0; k < width; ++k) {
                // The mean comes negated and the deviation inverted, so subtracting and dividing
                // become one fused multiply-add and one multiplication. With value 3, x 0.5, mean
                // 1 and deviation 0.5 this is (1.5 - 1) * 2 = 1.
                block_out[k] = std::fma(static_cast<float>(block_in[k]), x, neg_mean[k]) * inverse_std[k];
            }
        }
    }
};

struct AffineElementsInPlace {
    KZ_KERNEL_BODY void run(float* data, size_t count, float x, const float* __restrict neg_mean,
                            const float* __restrict inverse_std, size_t period)
    {
        for (size_t base = 0; base < count; base += period) {
            const size_t width = std::min(period, count - base);
            float* const block = data + base;
            // Each element is read before it is overwritten and no other element depends on it, so
            // working in place gives the same values.
            for (size_t k = 0; k < width; ++k) {
                block[k] = std::fma(block[k], x, neg_mean[k]) * inverse_std[k];
            }
        }
    }
};

// One NHWC image into C planes: out[c][p] = fma(in[p][c], x, neg_mean[c]) * inverse_std[c],
// or in[p][c] * x without the lists.
template <typename In, size_t C, bool Affine>
struct PlanarElements {
    KZ_KERNEL_BODY void run(const In* __restrict in, float* __restrict out, size_t pixels, float x,
                            const float* neg_mean_list, const float* inverse_std_list)
    {
        float neg_mean[C];
        float inverse_std[C];
        // Copies the lists into local arrays of fixed size, which the stores to out cannot alias.
        // All C entries are read even when Affine is false, so the caller must pass full lists in
        // both cases.
        for (size_t c = 0; c < C; ++c) {
            neg_mean[c] = neg_mean_list[c];
            inverse_std[c] = inverse_std_list[c];
        }
        for (size_t p = 0; p < pixels; ++p) {
            for (size_t c = 0; c < C; ++c) {
                const float value = static_cast<float>(in[p * C + c]);
                // With C = 3 and 4 pixels, channel 1 of pixel 2 moves from in[7] to out[6].
                out[c * pixels + p] = Affine ? std::fma(value, x, neg_mean[c]) * inverse_std[c] : value * x;
            }
        }
    }
};

template <typename In, bool Affine>
void planarImage(const In* in, float* out, size_t pixels, size_t channels, float x, const float* neg_mean,
                 const float* inverse_std)
{
    // The usual channel counts get a kernel whose inner loop has a fixed length. Any other count
    // goes through the plain loop below, which applies the same formula one plane at a time.
    switch (channels) {
    case 1: runKernelFma<PlanarElements<In, 1, Affine>>(in, out, pixels, x, neg_mean, inverse_std); return;
    case 3: runKernelFma<PlanarElements<In, 3, Affine>>(in, out, pixels, x, neg_mean, inverse_std); return;
    case 4: runKernelFma<PlanarElements<In, 4, Affine>>(in, out, pixels, x, neg_mean, inverse_std); return;
    default: break;
    }
    for (size_t c = 0; c < channels; ++c) {
        float* const plane = out + c * pixels;
        for (size_t p = 0; p < pixels; ++p) {
            const float value = static_cast<float>(in[p * channels + c]);
            plane[p] = Affine ? std::fma(value, x, neg_mean[c]) * inverse_std[c] : value * x;
        }
    }
}

// A multiple of `length` that is also a multiple of 16 floats (whole vectors on
// every target) when that stays small, and at least 64 elements long.
size_t repetitionPeriod(size_t length)
{
    // For 3 channels the gcd is 1, so the period is 48 and doubles to 96; for 4 it is 16 and
    // doubles to 64. Doubling keeps it a multiple of length.
    size_t period = length * (16 / std::gcd(length, static_cast<size_t>(16)));
    // From a length of 257, for instance, 16 repetitions would make 4112 entries, so the list is
    // used once, unrepeated.
    if (period > 4096) {
        period = length;
    }
    // Needs a length above 0, or the loop would not end; normalize gets here only after
    // normalizeListsApply has ruled out empty lists.
    while (period < 64) {
        period *= 2;
    }
    return period;
}

}  // namespace

// True only for two lists of equal length in which some mean differs from 0 and some deviation
// differs from 1. Otherwise both callers leave the lists out and only scale.
bool normalizeListsApply(const std::vector<float>& mean, const std::vector<float>& std_dev)
{
    return !mean.empty() && mean.size() == std_dev.size() &&
           std::any_of(mean.begin(), mean.end(), [](float value) { return value != 0.0f; }) &&
           std::any_of(std_dev.begin(), std_dev.end(), [](float value) { return value != 1.0f; });
}

template <typename T_IN>
void normalize(bool scale_enable, float coefficient, const std::vector<float>& mean,
               const std::vector<float>& std_dev, const T_IN* input, float* output, size_t count)
{
    const float x = scale_enable ? coefficient : 1.0f;
    // Only the same start address counts as in place. Buffers that overlap in part must not be
    // passed, since the other kernels are promised distinct ones.
    const bool in_place = static_cast<const void*>(input) == static_cast<const void*>(output);

    if (!normalizeListsApply(mean, std_dev)) {
        // The in-place kernels take float data only, so this branch exists for float input alone;
        // bytes need an output buffer of their own.
        if constexpr (std::is_same_v<T_IN, float>) {
            if (in_place) {
                runKernel<ScaleElementsInPlace>(output, count, x);
                return;
            }
        }
        runKernel<ScaleElements<T_IN>>(input, output, count, x);
        return;
    }

    const size_t length = mean.size();
    const size_t period = repetitionPeriod(length);
    std::vector<float> neg_mean(period);
    std::vector<float> inverse_std(period);
    // The lists repeat along the flat run of elements, starting at element 0: with three entries,
    // element 7 takes entry 1. Inverting here costs one division per entry instead of one per
    // element.
    for (size_t k = 0; k < period; ++k) {
        neg_mean[k] = -mean[k % length];
        inverse_std[k] = 1.0f / std_dev[k % length];
    }
    if constexpr (std::is_same_v<T_IN, float>) {
        if (in_place) {
            runKernelFma<AffineElementsInPlace>(output, count, x, neg_mean.data(), inverse_std.data(), period);
            return;
        }
    }
    runKernelFma<AffineElements<T_IN>>(input, output, count, x, neg_mean.data(), inverse_std.data(), period);
}

template <typename T_IN>
bool normalizeToNCHW(bool scale_enable, float coefficient, const std::vector<float>& mean,
                     const std::vector<float>& std_dev, const T_IN* input, float* output, size_t images,
                     size_t pixels, size_t channels)
{
    const float x = scale_enable ? coefficient : 1.0f;
    const bool affine = normalizeListsApply(mean, std_dev);
    // With two entries and three channels, pixel 0 would take entries 0, 1, 0 and pixel 1 entries
    // 1, 0, 1, so no channel has one fixed entry. The output is still untouched when this returns
    // false.
    if (affine && channels % mean.size() != 0) {
        return false;  // the lists run across pixels, not along the channels
    }
    // Per channel: with L dividing C, element e = p * C + c takes entry e % L = c % L.
    std::vector<float> neg_mean(channels, 0.0f);
    // Without the lists these neutral values stay; they do not affect the result, but the kernels
    // copy them all the same.
    std::vector<float> inverse_std(channels, 1.0f);
    for (size_t c = 0; affine && c < channels; ++c) {
        neg_mean[c] = -mean[c % mean.size()];
        inverse_std[c] = 1.0f / std_dev[c % std_dev.size()];
    }
    // Input and output hold equally many elements per image, so one offset serves both; the planes
    // are laid out within each image, not across the batch.
    const size_t image = pixels * channels;
    for (size_t index = 0; index < images; ++index) {
        if (affine) {
            planarImage<T_IN, true>(input + index * image, output + index * image, pixels, channels, x,
                                    neg_mean.data(), inverse_std.data());
        } else {
            planarImage<T_IN, false>(input + index * image, output + index * image, pixels, channels, x,
                                     neg_mean.data(), inverse_std.data());
        }
    }
    return true;
}

// The template bodies are in this source only, so callers elsewhere can link just the types
// instantiated here; another input type needs its own lines.
template void normalize<uint8_t>(bool, float, const std::vector<float>&, const std::vector<float>&, const uint8_t*,
                                 float*, size_t);
template void normalize<float>(bool, float, const std::vector<float>&, const std::vector<float>&, const float*, float*,
                               size_t);
template bool normalizeToNCHW<uint8_t>(bool, float, const std::vector<float>&, const std::vector<float>&,
                                       const uint8_t*, float*, size_t, size_t, size_t);
template bool normalizeToNCHW<float>(bool, float, const std::vector<float>&, const std::vector<float>&, const float*,
                                     float*, size_t, size_t, size_t);

}  // namespace KZ
