#pragma once
// In-place channel layout transforms behind BasicTensor::NHWCToNCHW and
// BasicTensor::NCHWToNHWC.

#include <cstdint>

namespace KZ {
namespace tensor_detail {

// Each of `batches` entries of `pixels` x `channels` elements of `elem_size`
// bytes (1, 2, 4 or 8; any other size moves 8-byte words) goes from
// interleaved channels (pixel-major) to one plane per channel, in the same
// buffer, which keeps its address.
void splitChannelsInPlace(void* data, uint64_t elem_size, uint64_t batches, uint64_t pixels, uint64_t channels);

// The inverse: one plane per channel to interleaved channels, in place.
void mergeChannelsInPlace(void* data, uint64_t elem_size, uint64_t batches, uint64_t pixels, uint64_t channels);

}  // namespace tensor_detail
}  // namespace KZ
