#pragma once
// A libjpeg source manager over a stream in memory that measures how far the
// arithmetic decoder reads past the end of each entropy-coded segment.
//
// The arithmetic decoder that meets a marker before its last block goes on
// with zero data, as the standard wants: an encoder leaves out the zero bytes
// at the end of a segment. Nothing then tells a segment that ends early from
// one whose encoder dropped a run of zeros, but how much zero data its blocks
// left took to decode tells most cuts from what an encoder leaves out: a few
// bytes, and a number of bits a block that depends on what the scan codes
// (from half a bit for the first bits of DC values to several bits
// for a band of AC values). This source hands the decoder a run of zero bytes
// after every segment (bytes that decode exactly as the zero data the decoder
// would make up) and learns how many it used from the library's warning
// about the bytes the marker reader discards after the segment. A run used
// up entirely means at least that many. It counts the MCUs the entropy
// decoder decodes, so that it knows in which one a segment's data ran out.
//
// Every segment that holds data is judged, not only the stream's last: data
// removed from inside a stream can leave a scan or a restart interval short
// with the markers after it kept, and the decoder then goes on with zero data
// to the next marker just as it does at the end of a stream cut short.
//
// A segment's zero bytes after its last other byte are zero data themselves:
// they decode as the run does, so the run takes their place. A segment with
// no other byte is not judged at all. An arithmetic encoder drops the zero
// bytes that end each segment it closes, so it writes no byte for an interval
// whose decisions are the very ones zero data decodes to: such a segment,
// closed by its marker, is exactly what an encoder writes for the values it
// decodes to, wherever it stands (one not closed by a marker is a stream cut
// off, which the library refuses as it meets the end of the data).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// jpeglib.h needs the declarations of stdio.h and size_t before it.
#include <jpeglib.h>

#include "Utilities/kz_jpeg_stream_map.h"

namespace KZ {

// What decoding one segment took past the end of its data.
struct JpegSegmentZeroData {
    size_t scan = 0;     // 0-based, in stream order
    size_t segment = 0;  // 0-based, in its scan
    size_t segments_in_scan = 1;  // more than one: the scan's restart intervals
    bool last = false;   // the stream's last segment
    JpegScanKind kind = JpegScanKind::sequential;
    bool holds_data = false;          // a byte of entropy-coded data other than zero: judged
    uint64_t zero_bytes_used = 0;     // at least this many when the run was used up
    bool run_used_up = false;
    uint64_t zero_bytes_allowed = 0;  // for the blocks left
    uint64_t blocks_left = 0;         // of the segment, from the one whose decoding ran out of data
    unsigned rows_left = 0;           // image rows of the scan still to decode when its data ran out
};

class JpegPaddedSource {
public:
    // Each run is one byte longer than what its segment may take, none after
    // a segment that is not judged (the decoder makes up zero data itself at
    // the marker), or, when `measuring` what segments take, 16 bytes for
    // every block of the segment.
    JpegPaddedSource(const uint8_t* bytes, size_t size, const JpegStreamMap& map, bool measuring = false);
    JpegPaddedSource(const JpegPaddedSource&) = delete;
    JpegPaddedSource& operator=(const JpegPaddedSource&) = delete;

    // Makes this the decompressor's source; the object must outlive its use.
    void install(jpeg_decompress_struct& info);

    // Starts counting the MCUs the decompressor's entropy decoder decodes,
    // once it has one; to be called before it decodes the first (the
    // library's progress monitor is). Without the count, a segment's blocks
    // left are taken to start with the image row being decoded.
    void mcuCountingStart(jpeg_decompress_struct& info);

    // For the library's warning about `discarded` extraneous bytes before a
    // marker: true when they are the rest of a run of this source (the
    // warning is then no news for the caller).
    bool paddingDiscarded(long discarded);

    // After decoding: every segment whose run the decoder reached, in stream order.
    std::vector<JpegSegmentZeroData> segmentsZeroData() const;

    // After decoding: true with the first segment, in stream order, that
    // used more zero data than allowed.
    bool shortSegmentFind(JpegSegmentZeroData& found) const;

    // The zero bytes that an arithmetic-coded segment of a scan of `kind` may
    // be decoded on when `blocks` blocks were left to decode as its data ran
    // out: a run that a whole picture's encoder may have left out.
    static uint64_t zeroBytesAllowed(JpegScanKind kind, uint64_t blocks);

private:
    struct Span {
        const uint8_t* data;  // nullptr: a run of zero bytes
        size_t size;
        size_t run;  // index into m_runs for a run
    };
    struct Run {
        size_t scan;
        size_t segment;
        size_t segments_in_scan;
        JpegScanKind kind;
        uint64_t scan_blocks;
        uint64_t segment_blocks;
        unsigned image_height;
        bool holds_data;  // a byte other than zero: judged
        bool entered = false;
        JDIMENSION entry_row = 0;  // iMCU row being decoded when the run was entered
        JDIMENSION total_rows = 0;
        bool blocks_counted = false;  // blocks_left holds the count
        uint64_t blocks_left = 0;     // of the segment from the MCU being decoded when the run was entered
        bool discarded = false;
        uint64_t discarded_bytes = 0;
    };

    // The library's manager first, so that the library's pointer to it is a pointer to the whole.
    struct Manager {
        jpeg_source_mgr library;
        JpegPaddedSource* owner;
    };

    static JpegPaddedSource& of(j_decompress_ptr info);
    static void initSource(j_decompress_ptr info);
    static boolean fillInputBuffer(j_decompress_ptr info);
    static void skipInputData(j_decompress_ptr info, long count);
    static void termSource(j_decompress_ptr info);

    boolean fill(j_decompress_ptr info);
    void runEnter(Run& run, j_decompress_ptr info) const;
    JpegSegmentZeroData zeroData(const Span& span) const;

    static void countingStartPass(j_decompress_ptr info);
    static boolean countingDecodeMcu(j_decompress_ptr info, JBLOCKROW* blocks);

    Manager m_manager{};
    std::vector<Span> m_spans;
    std::vector<Run> m_runs;
    size_t m_next_span = 0;
    size_t m_current_span = SIZE_MAX;
    uint64_t m_zeros_left = 0;  // of the run being served

    // The entropy decoder's methods, wrapped to count MCUs.
    void (*m_start_pass)(j_decompress_ptr) = nullptr;
    boolean (*m_decode_mcu)(j_decompress_ptr, JBLOCKROW*) = nullptr;
    bool m_counting = false;
    bool m_in_mcu = false;         // the entropy decoder is decoding an MCU
    uint64_t m_mcus_started = 0;   // in the current scan
};

}  // namespace KZ
