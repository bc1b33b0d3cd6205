#include "Utilities/kz_jpeg_padded_source.h"

#include <algorithm>

#include <jerror.h>
// The entropy decoder's methods, which the MCU count wraps.
#include <jpegint.h>

namespace KZ {

namespace {

constexpr size_t kZeroChunk = 4096;
const JOCTET kZeros[kZeroChunk] = {};
// What the library's memory source hands on at the end of the data: an end of image.
const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

// Zero bytes any segment may end on: the decoder's look-ahead past the
// coder's final value (one or two bytes) and the zero bytes a flush leaves
// out. Whole streams of every kind (qualities 1 to 100, sizes 8x8 to
// 640x480, noise, photographs, gradients, plain pictures and bands, stripes,
// dot grids, text, sequential, progressive, restart intervals, grey and
// colour: 18,711 streams, 645,549 segments) end on at most 3 bytes plus 2
// bits for every block left.
constexpr uint64_t kZeroBytesBase = 6;
// Per four blocks still to decode when the data ran out, 10 zero bits (2.5 a
// block): where a picture's last blocks are what the coder predicts in every
// decision (a plain area, stripes or a dot grid aligned to the blocks) the
// flush leaves out their zero bits, at most 2 a block in those streams (1,197
// bytes for the 4,787 blocks of 640x480 stripes). The rest of a picture of
// noise decoded on zero data costs from under 3 to over 50; a cut whose
// missing blocks cost less is taken, and one of the rare pictures that repeat
// one block exactly at more (31 of 4,000 random such patterns) is refused.
constexpr uint64_t kZeroBitsPerFourBlocks = 10;

}  // namespace

uint64_t JpegPaddedSource::zeroBytesAllowed(uint64_t blocks)
{
    return kZeroBytesBase + blocks * kZeroBitsPerFourBlocks / 32;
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
            runEnter(m_runs[span.run], info);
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

void JpegPaddedSource::runEnter(Run& run, j_decompress_ptr info) const
{
    run.entered = true;
    run.entry_row = info->input_iMCU_row;
    run.total_rows = info->total_iMCU_rows;
    if (!m_counting) {
        return;
    }
    run.blocks_counted = true;
    if (!m_in_mcu || m_mcus_started == 0) {
        return;  // between MCUs: the segment's data decided all of them
    }
    // The MCU being decoded and the rest of its segment (MCU padding included).
    const uint64_t mcu = m_mcus_started - 1;
    const uint64_t mcus = static_cast<uint64_t>(info->MCUs_per_row) * info->MCU_rows_in_scan;
    const uint64_t interval = info->restart_interval;
    const uint64_t segment_end = interval != 0 ? std::min(mcus, (mcu / interval + 1) * interval) : mcus;
    run.blocks_left = segment_end > mcu ? (segment_end - mcu) * static_cast<uint64_t>(info->blocks_in_MCU) : 0;
}

void JpegPaddedSource::mcuCountingStart(jpeg_decompress_struct& info)
{
    if (m_counting || info.entropy == nullptr) {
        return;
    }
    m_counting = true;
    m_start_pass = info.entropy->start_pass;
    m_decode_mcu = info.entropy->decode_mcu;
    m_mcus_started = 0;
    info.entropy->start_pass = countingStartPass;
    info.entropy->decode_mcu = countingDecodeMcu;
}

void JpegPaddedSource::countingStartPass(j_decompress_ptr info)
{
    JpegPaddedSource& self = of(info);
    self.m_start_pass(info);
    // The decoder picks its MCU routine anew for every scan.
    self.m_decode_mcu = info->entropy->decode_mcu;
    info->entropy->decode_mcu = countingDecodeMcu;
    self.m_mcus_started = 0;
}

boolean JpegPaddedSource::countingDecodeMcu(j_decompress_ptr info, JBLOCKROW* blocks)
{
    JpegPaddedSource& self = of(info);
    ++self.m_mcus_started;
    self.m_in_mcu = true;
    const boolean decoded = self.m_decode_mcu(info, blocks);
    self.m_in_mcu = false;
    return decoded;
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
        // Without the MCU count, every block from the start of the image row being decoded.
        const uint64_t tail_blocks =
            run.blocks_counted ? run.blocks_left
                               : std::min(run.segment_blocks,
                                          (run.scan_blocks * rows_left + run.total_rows - 1) / run.total_rows);
        const uint64_t allowed = run.empty_with_ac ? 0 : zeroBytesAllowed(tail_blocks);
        if ((run.blocks_counted || rows_left > 0) && used > allowed) {
            found.scan = run.scan;
            found.zero_bytes_allowed = allowed;
            found.blocks_left = tail_blocks;
            found.rows_left = static_cast<unsigned>(
                (static_cast<uint64_t>(run.image_height) * rows_left + run.total_rows - 1) / run.total_rows);
            return true;
        }
    }
    return false;
}

}  // namespace KZ
