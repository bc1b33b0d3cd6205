// In-place channel layout transforms.
//
// The tensor keeps its buffer (callers may hold its address), so the output
// overwrites the input. Pixels are taken in blocks, in order, and a block
// reads all of its input before it writes: an output position may be written
// straight away once every pixel whose input lies there belongs to an earlier
// block. The other writes (about half of the elements for three or four
// channels) go to a scratch buffer and are copied into place after the last
// block. Each element thus moves once, and only the deferred ones twice, where
// transposing into a copy and copying it back moves every element twice.

#include "Utilities/kz_tensor_layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "Utilities/kz_kernel_dispatch.h"

namespace KZ {
namespace tensor_detail {
namespace {

// Bytes of one block of pixels: its input and output stay in the first-level cache.
constexpr uint64_t g_block_bytes = 16 * 1024;

uint64_t blockPixels(uint64_t channels, uint64_t elem_size)
{
    return std::max<uint64_t>(1, g_block_bytes / (channels * elem_size));
}

// Interleaved -> planes: channel c of pixel p goes to planes[c][p].
template <typename Element, uint64_t Channels>
struct SplitChannels {
    KZ_KERNEL_BODY void run(const Element* __restrict in, std::array<Element*, Channels> planes, uint64_t count)
    {
        for (uint64_t pixel = 0; pixel < count; ++pixel) {
            for (uint64_t channel = 0; channel < Channels; ++channel) {
                planes[channel][pixel] = in[pixel * Channels + channel];
            }
        }
    }
};

template <typename Element>
struct SplitAnyChannels {
    KZ_KERNEL_BODY void run(const Element* __restrict in, Element* const* planes, uint64_t channels, uint64_t count)
    {
        for (uint64_t channel = 0; channel < channels; ++channel) {
            Element* __restrict const plane = planes[channel];
            for (uint64_t pixel = 0; pixel < count; ++pixel) {
                plane[pixel] = in[pixel * channels + channel];
            }
        }
    }
};

// Planes -> interleaved: planes[c][p] goes to channel c of pixel p.
template <typename Element, uint64_t Channels>
struct MergeChannels {
    KZ_KERNEL_BODY void run(std::array<const Element*, Channels> planes, Element* __restrict out, uint64_t count)
    {
        for (uint64_t pixel = 0; pixel < count; ++pixel) {
            for (uint64_t channel = 0; channel < Channels; ++channel) {
                out[pixel * Channels + channel] = planes[channel][pixel];
            }
        }
    }
};

template <typename Element>
struct MergeAnyChannels {
    KZ_KERNEL_BODY void run(const Element* const* planes, Element* __restrict out, uint64_t channels, uint64_t count)
    {
        for (uint64_t channel = 0; channel < channels; ++channel) {
            const Element* __restrict const plane = planes[channel];
            for (uint64_t pixel = 0; pixel < count; ++pixel) {
                out[pixel * channels + channel] = plane[pixel];
            }
        }
    }
};

template <typename Element>
void splitBlock(const Element* in, Element* const* planes, uint64_t channels, uint64_t count)
{
    switch (channels) {
    case 2: runMoveKernel<SplitChannels<Element, 2>>(in, std::array<Element*, 2>{planes[0], planes[1]}, count); break;
    case 3:
        runMoveKernel<SplitChannels<Element, 3>>(in, std::array<Element*, 3>{planes[0], planes[1], planes[2]}, count);
        break;
    case 4:
        runMoveKernel<SplitChannels<Element, 4>>(in, std::array<Element*, 4>{planes[0], planes[1], planes[2], planes[3]},
                                             count);
        break;
    default: runMoveKernel<SplitAnyChannels<Element>>(in, planes, channels, count); break;
    }
}

template <typename Element>
void mergeBlock(const Element* const* planes, Element* out, uint64_t channels, uint64_t count)
{
    switch (channels) {
    case 2: runMoveKernel<MergeChannels<Element, 2>>(std::array<const Element*, 2>{planes[0], planes[1]}, out, count); break;
    case 3:
        runMoveKernel<MergeChannels<Element, 3>>(std::array<const Element*, 3>{planes[0], planes[1], planes[2]}, out, count);
        break;
    case 4:
        runMoveKernel<MergeChannels<Element, 4>>(
            std::array<const Element*, 4>{planes[0], planes[1], planes[2], planes[3]}, out, count);
        break;
    default: runMoveKernel<MergeAnyChannels<Element>>(planes, out, channels, count); break;
    }
}

// Split: plane `channel` of the block [begin, end) overwrites interleaved input
// at channel * pixels + [begin, end); direct when all of it belongs to pixels
// before the block.
bool splitWriteIsDirect(uint64_t channel, uint64_t begin, uint64_t end, uint64_t pixels, uint64_t channels)
{
    return channel * pixels + end <= begin * channels;
}

// Merge: the block [begin, end) overwrites [begin, end) * channels; direct when
// that lies within the part of one plane that earlier blocks have read.
bool mergeWriteIsDirect(uint64_t begin, uint64_t end, uint64_t pixels, uint64_t channels)
{
    const uint64_t plane = begin * channels / pixels;
    return end * channels <= plane * pixels + begin;
}

// Output that has to wait until every block has read its input.
template <typename Element>
class DeferredOutput {
public:
    explicit DeferredOutput(uint64_t capacity) : m_scratch(new Element[capacity]) {}

    // Where the `count` elements meant for `destination` are written for now.
    Element* hold(Element* destination, uint64_t count)
    {
        Element* const place = m_scratch.get() + m_used;
        m_pieces.push_back(Piece{destination, place, count});
        m_used += count;
        return place;
    }

    // Copies every held piece to its destination and empties the scratch.
    void release()
    {
        for (const Piece& piece : m_pieces) {
            std::memcpy(piece.destination, piece.place, piece.count * sizeof(Element));
        }
        m_pieces.clear();
        m_used = 0;
    }

private:
    struct Piece {
        Element* destination;
        const Element* place;
        uint64_t count;
    };
    std::unique_ptr<Element[]> m_scratch;
    std::vector<Piece> m_pieces;
    uint64_t m_used = 0;
};

// Split: for one channel, the later a block the more input lies behind it,
// so once a block's part of the plane can be written directly every later
// block's can too. The held-back part of each plane is thus one prefix, kept
// in one stretch of the scratch and copied into place in one piece: the
// bookkeeping grows with the channels, not with blocks times channels (one
// record per held element where a block is a single pixel of many channels).
template <typename Element>
void splitMatrices(Element* data, uint64_t batches, uint64_t pixels, uint64_t channels)
{
    const uint64_t block = blockPixels(channels, sizeof(Element));
    std::vector<uint64_t> held_pixels(channels, 0);  // the plane's prefix held back
    std::vector<uint64_t> held_at(channels, 0);      // its place in the scratch
    uint64_t scratch_count = 0;
    for (uint64_t channel = 0; channel < channels; ++channel) {
        for (uint64_t begin = 0; begin < pixels; begin += block) {
            const uint64_t end = std::min(pixels, begin + block);
            if (splitWriteIsDirect(channel, begin, end, pixels, channels)) {
                break;
            }
            held_pixels[channel] = end;
        }
        held_at[channel] = scratch_count;
        scratch_count += held_pixels[channel];
    }
    const std::unique_ptr<Element[]> scratch(new Element[std::max<uint64_t>(scratch_count, 1)]);
    std::vector<Element*> planes(channels);
    for (uint64_t batch = 0; batch < batches; ++batch) {
        Element* const matrix = data + batch * pixels * channels;
        for (uint64_t begin = 0; begin < pixels; begin += block) {
            const uint64_t end = std::min(pixels, begin + block);
            for (uint64_t channel = 0; channel < channels; ++channel) {
                planes[channel] = begin < held_pixels[channel] ? scratch.get() + held_at[channel] + begin
                                                               : matrix + channel * pixels + begin;
            }
            splitBlock<Element>(matrix + begin * channels, planes.data(), channels, end - begin);
        }
        for (uint64_t channel = 0; channel < channels; ++channel) {
            std::memcpy(matrix + channel * pixels, scratch.get() + held_at[channel],
                        held_pixels[channel] * sizeof(Element));
        }
    }
}

template <typename Element>
void mergeMatrices(Element* data, uint64_t batches, uint64_t pixels, uint64_t channels)
{
    const uint64_t block = blockPixels(channels, sizeof(Element));
    uint64_t deferred_count = 0;
    for (uint64_t begin = 0; begin < pixels; begin += block) {
        const uint64_t end = std::min(pixels, begin + block);
        deferred_count += mergeWriteIsDirect(begin, end, pixels, channels) ? 0 : (end - begin) * channels;
    }
    DeferredOutput<Element> deferred(deferred_count);
    std::vector<const Element*> planes(channels);
    for (uint64_t batch = 0; batch < batches; ++batch) {
        Element* const matrix = data + batch * pixels * channels;
        for (uint64_t begin = 0; begin < pixels; begin += block) {
            const uint64_t end = std::min(pixels, begin + block);
            for (uint64_t channel = 0; channel < channels; ++channel) {
                planes[channel] = matrix + channel * pixels + begin;
            }
            Element* const target = matrix + begin * channels;
            Element* const out = mergeWriteIsDirect(begin, end, pixels, channels)
                                     ? target
                                     : deferred.hold(target, (end - begin) * channels);
            mergeBlock<Element>(planes.data(), out, channels, end - begin);
        }
        deferred.release();
    }
}

// Element size picks the copy width; the values are moved, never interpreted.
template <template <typename> class Transform>
void byElementSize(void* data, uint64_t elem_size, uint64_t batches, uint64_t pixels, uint64_t channels)
{
    if (pixels <= 1 || channels <= 1 || batches == 0) {
        return;  // a single pixel or a single channel reads the same either way
    }
    switch (elem_size) {
    case 1: Transform<uint8_t>::apply(static_cast<uint8_t*>(data), batches, pixels, channels); break;
    case 2: Transform<uint16_t>::apply(static_cast<uint16_t*>(data), batches, pixels, channels); break;
    case 4: Transform<uint32_t>::apply(static_cast<uint32_t*>(data), batches, pixels, channels); break;
    default: Transform<uint64_t>::apply(static_cast<uint64_t*>(data), batches, pixels, channels); break;
    }
}

template <typename Element>
struct Split {
    static void apply(Element* data, uint64_t batches, uint64_t pixels, uint64_t channels)
    {
        splitMatrices(data, batches, pixels, channels);
    }
};

template <typename Element>
struct Merge {
    static void apply(Element* data, uint64_t batches, uint64_t pixels, uint64_t channels)
    {
        mergeMatrices(data, batches, pixels, channels);
    }
};

}  // namespace

void splitChannelsInPlace(void* data, uint64_t elem_size, uint64_t batches, uint64_t pixels, uint64_t channels)
{
    byElementSize<Split>(data, elem_size, batches, pixels, channels);
}

void mergeChannelsInPlace(void* data, uint64_t elem_size, uint64_t batches, uint64_t pixels, uint64_t channels)
{
    byElementSize<Merge>(data, elem_size, batches, pixels, channels);
}

}  // namespace tensor_detail
}  // namespace KZ
