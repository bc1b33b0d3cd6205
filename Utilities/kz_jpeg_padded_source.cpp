#include "Utilities/kz_jpeg_padded_source.h"

#include <algorithm>

#include <jerror.h>

namespace KZ {

namespace {

constexpr size_t kZeroChunk = 4096;
const JOCTET kZeros[kZeroChunk] = {};
// What the library's memory source hands on at the end of the data: an end of image.
const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

// Zero bytes any segment may end on: the decoder's look-ahead, and the few
// bytes the adaptation of a handful of contexts to a plain area takes.
constexpr uint64_t kZeroBytesBase = 64;
// Per block still to decode when the data ran out: a picture's plain areas
// end on well under a bit of zeros a block, block-aligned stripes or dot
// grids that the coder predicts in every decision on up to about four. Decoding the
// lost rows of a photograph of middle or high quality reads ten to seventy;
// one of low quality, or one whose last rows are plain, can read fewer and
// is then taken: nothing in the data tells it apart from a whole picture.
constexpr uint64_t kZeroBitsPerBlock = 8;

}  // namespace

uint64_t JpegPaddedSource::zeroBytesAllowed(uint64_t blocks)
{
    return kZeroBytesBase + blocks * kZeroBitsPerBlock / 8;
}

JpegPaddedSource::JpegPaddedSource(const uint8_t* bytes, size_t size, const JpegStreamMap& map)
{
    m_manager.owner = this;
    size_t at = 0;
    for (size_t scan_index = 0; scan_index < map.scans.size(); ++scan_index) {
        const JpegScan& scan = map.scans[scan_index];
        // A refinement scan codes one bit of precision per value, most at a
        // fixed probability of one half: a plain area's zero bits are left out
        // in runs as long as the area, and data that ends early costs only
        // precision of values an earlier scan coded. Not measured.
        if (scan.approximation_high != 0) {
            continue;
        }
        const uint64_t scan_blocks = map.scanBlocks(scan);
        const uint64_t segment_blocks = map.segmentBlocks(scan);
        for (size_t segment = 0; segment < scan.segment_ends.size(); ++segment) {
            const size_t end = scan.segment_ends[segment];
            if (end < at || end > size) {
                continue;
            }
            const bool empty = segment < scan.segment_starts.size() && scan.segment_starts[segment] >= end;
            m_spans.push_back({bytes + at, end - at, 0});
            m_runs.push_back({scan_index, scan_blocks, segment_blocks, map.height, empty && scan.spectral_end > 0});
            m_spans.push_back({nullptr, static_cast<size_t>(zeroBytesAllowed(segment_blocks) + 1), m_runs.size() - 1});
            at = end;
        }
    }
    m_spans.push_back({bytes + at, size - at, 0});
}

void JpegPaddedSource::install(jpeg_decompress_struct& info)
{
    m_manager.library.init_source = initSource;
    m_manager.library.fill_input_buffer = fillInputBuffer;
    m_manager.library.skip_input_data = skipInputData;
    m_manager.library.resync_to_restart = jpeg_resync_to_restart;
    m_manager.library.term_source = termSource;
    m_manager.library.next_input_byte = nullptr;
    m_manager.library.bytes_in_buffer = 0;
    info.src = &m_manager.library;
}

JpegPaddedSource& JpegPaddedSource::of(j_decompress_ptr info)
{
    return *reinterpret_cast<Manager*>(info->src)->owner;
}

void JpegPaddedSource::initSource(j_decompress_ptr) {}

void JpegPaddedSource::termSource(j_decompress_ptr) {}

boolean JpegPaddedSource::fillInputBuffer(j_decompress_ptr info)
{
    return of(info).fill(info);
}

boolean JpegPaddedSource::fill(j_decompress_ptr info)
{
    jpeg_source_mgr& source = m_manager.library;
    if (m_current_span < m_spans.size() && m_spans[m_current_span].data == nullptr && m_zeros_left > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(m_zeros_left, kZeroChunk));
        m_zeros_left -= chunk;
        source.next_input_byte = kZeros;
        source.bytes_in_buffer = chunk;
        return TRUE;
    }
    while (m_next_span < m_spans.size()) {
        m_current_span = m_next_span++;
        const Span& span = m_spans[m_current_span];
        if (span.data == nullptr) {
            Run& run = m_runs[span.run];
            run.entered = true;
            run.entry_row = info->input_iMCU_row;
            run.total_rows = info->total_iMCU_rows;
            m_zeros_left = span.size;
            return fill(info);
        }
        if (span.size > 0) {
            source.next_input_byte = span.data;
            source.bytes_in_buffer = span.size;
            return TRUE;
        }
    }
    // As the library's memory source does at the end of the data.
    WARNMS(info, JWRN_JPEG_EOF);
    source.next_input_byte = kEndOfImage;
    source.bytes_in_buffer = sizeof(kEndOfImage);
    return TRUE;
}

void JpegPaddedSource::skipInputData(j_decompress_ptr info, long count)
{
    if (count <= 0) {
        return;
    }
    jpeg_source_mgr& source = of(info).m_manager.library;
    size_t left = static_cast<size_t>(count);
    while (left > source.bytes_in_buffer) {
        left -= source.bytes_in_buffer;
        (void)fillInputBuffer(info);
    }
    source.next_input_byte += left;
    source.bytes_in_buffer -= left;
}

bool JpegPaddedSource::paddingDiscarded(long discarded)
{
    // The marker reader has just read the marker that follows the run: the
    // library warns before it hands back its position, so this source still
    // stands at the start of the span after the run. Bytes discarded later
    // in that span (stray bytes between segments) leave it further on.
    if (m_current_span == 0 || m_current_span >= m_spans.size()) {
        return false;
    }
    const Span& current = m_spans[m_current_span];
    if (current.data == nullptr || m_manager.library.next_input_byte != current.data) {
        return false;
    }
    const Span& before = m_spans[m_current_span - 1];
    if (before.data != nullptr) {
        return false;
    }
    Run& run = m_runs[before.run];
    if (run.discarded) {
        return false;
    }
    run.discarded = true;
    run.discarded_bytes = std::min<uint64_t>(discarded > 0 ? static_cast<uint64_t>(discarded) : 0, before.size);
    return true;
}

bool JpegPaddedSource::shortSegmentFind(JpegShortSegment& found) const
{
    for (const Span& span : m_spans) {
        if (span.data != nullptr) {
            continue;
        }
        const Run& run = m_runs[span.run];
        if (!run.entered || run.total_rows == 0) {
            continue;
        }
        const uint64_t used = span.size - (run.discarded ? run.discarded_bytes : 0);
        const JDIMENSION rows_left = run.total_rows - std::min(run.entry_row, run.total_rows);
        const uint64_t tail_blocks = std::min(
            run.segment_blocks, (run.scan_blocks * rows_left + run.total_rows - 1) / run.total_rows);
        const uint64_t allowed = run.empty_with_ac ? 0 : zeroBytesAllowed(tail_blocks);
        if (rows_left > 0 && used > allowed) {
            found.scan = run.scan;
            found.zero_bytes_allowed = allowed;
            found.rows_left = static_cast<unsigned>(
                (static_cast<uint64_t>(run.image_height) * rows_left + run.total_rows - 1) / run.total_rows);
            return true;
        }
    }
    return false;
}

}  // namespace KZ
