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
// coder's final value and the zero bytes a flush leaves out, at most 4 in
// whole streams whatever few blocks they had left (measured with
// bench/jpeg_arithmetic_cuts.py on 11,324 cjpeg streams, 3,255,293 segments
// of every kind: noise, blur, gradients, text, plain pictures, bands,
// stripes, checkers and tiles repeated; sizes 8 to 640; qualities 1 to 100;
// every sampling; grey, progressive and restart intervals).
constexpr uint64_t kZeroBytesBase = 4;

// And per four blocks still to decode when the data ran out, the zero bits a
// whole stream's last blocks may leave out where every decision they code is
// the one zero data decodes to (a plain area; stripes, checkers or a tile
// repeated in step with the blocks, whose signs and bits then code to zeros
// too). Measured on those streams, per kind of scan: every coefficient of a
// block, 2 bits (1.75 found); a DC value's first bits, half a bit (half);
// one more bit of a DC value, 1 bit, which is what it costs, so such a cut
// is never refused (1); a band of AC values' first bits, 8 (8); one more bit
// of them, 12 (10.75). A bound found so, not proven: any cut is itself a
// whole stream of the picture it decodes to. A segment holding no byte but
// zeros is not judged at all.
uint64_t zeroBitsPerFourBlocks(JpegScanKind kind)
{
    switch (kind) {
    case JpegScanKind::sequential: return 8;
    case JpegScanKind::dc_first: return 2;
    case JpegScanKind::dc_refinement: return 4;
    case JpegScanKind::ac_first: return 32;
    case JpegScanKind::ac_refinement: return 48;
    }
    return 0;
}

// Where a segment's data ends once its zero bytes at the end are left out:
// they decode as the zero run that takes their place. A zero after 0xFF
// stuffs that data byte and stays.
size_t zerosLeftOut(const uint8_t* bytes, size_t start, size_t end)
{
    while (end > start && bytes[end - 1] == 0 && !(end - 1 > start && bytes[end - 2] == 0xFF)) {
        --end;
    }
    return end;
}

}  // namespace

uint64_t JpegPaddedSource::zeroBytesAllowed(JpegScanKind kind, uint64_t blocks)
{
    return kZeroBytesBase + blocks * zeroBitsPerFourBlocks(kind) / 32;
}

JpegPaddedSource::JpegPaddedSource(const uint8_t* bytes, size_t size, const JpegStreamMap& map,
                                   bool measuring)
{
    m_manager.owner = this;
    size_t at = 0;
    for (size_t scan_index = 0; scan_index < map.scans.size(); ++scan_index) {
        const JpegScan& scan = map.scans[scan_index];
        const JpegScanKind kind = map.scanKind(scan);
        const uint64_t scan_blocks = map.scanBlocks(scan);
        const uint64_t segment_blocks = map.segmentBlocks(scan);
        for (size_t segment = 0; segment < scan.segment_ends.size(); ++segment) {
            const size_t end = scan.segment_ends[segment];
            if (end < at || end > size) {
                continue;
            }
            const size_t start =
                segment < scan.segment_starts.size() ? std::clamp(scan.segment_starts[segment], at, end) : at;
            const size_t data_end = zerosLeftOut(bytes, start, end);
            const bool holds_data = data_end > start;
            // The bytes before the segment's data (its restart marker) and the data itself.
            m_spans.push_back({bytes + at, data_end - at, 0});
            m_runs.push_back({scan_index, segment, scan.segment_ends.size(), kind, scan_blocks, segment_blocks,
                              map.height, holds_data});
            const uint64_t run_bytes = measuring    ? kZeroBytesBase + 16 * segment_blocks
                                       : holds_data ? zeroBytesAllowed(kind, segment_blocks) + 1
                                                    : 0;
            m_spans.push_back({nullptr, static_cast<size_t>(run_bytes), m_runs.size() - 1});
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

JpegSegmentZeroData JpegPaddedSource::zeroData(const Span& span) const
{
    const Run& run = m_runs[span.run];
    JpegSegmentZeroData data;
    data.scan = run.scan;
    data.segment = run.segment;
    data.segments_in_scan = run.segments_in_scan;
    data.last = span.run + 1 == m_runs.size();
    data.kind = run.kind;
    data.holds_data = run.holds_data;
    data.run_used_up = !run.discarded;
    data.zero_bytes_used = span.size - (run.discarded ? run.discarded_bytes : 0);
    const JDIMENSION rows_left = run.total_rows - std::min(run.entry_row, run.total_rows);
    // Without the MCU count, every block from the start of the image row being decoded.
    data.blocks_left = run.blocks_counted ? run.blocks_left
                                          : std::min(run.segment_blocks,
                                                     (run.scan_blocks * rows_left + run.total_rows - 1) /
                                                         run.total_rows);
    data.zero_bytes_allowed = zeroBytesAllowed(run.kind, data.blocks_left);
    data.rows_left = static_cast<unsigned>(
        (static_cast<uint64_t>(run.image_height) * rows_left + run.total_rows - 1) / run.total_rows);
    return data;
}

std::vector<JpegSegmentZeroData> JpegPaddedSource::segmentsZeroData() const
{
    std::vector<JpegSegmentZeroData> found;
    for (const Span& span : m_spans) {
        if (span.data == nullptr && m_runs[span.run].entered && m_runs[span.run].total_rows != 0) {
            found.push_back(zeroData(span));
        }
    }
    return found;
}

bool JpegPaddedSource::shortSegmentFind(JpegSegmentZeroData& found) const
{
    // The run after each segment the decoder reached: one cut short before
    // a marker that was kept took zero data up to that marker, as the last
    // one of a stream cut short did up to its end.
    for (const Span& span : m_spans) {
        if (span.data != nullptr) {
            continue;
        }
        const Run& run = m_runs[span.run];
        if (!run.entered || run.total_rows == 0 || !run.holds_data) {
            continue;
        }
        const JpegSegmentZeroData data = zeroData(span);
        if ((run.blocks_counted || data.rows_left > 0) && data.zero_bytes_used > data.zero_bytes_allowed) {
            found = data;
            return true;
        }
    }
    return false;
}

}  // namespace KZ
