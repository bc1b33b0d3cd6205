#pragma once
// A libjpeg source manager over a stream in memory that measures how far the
// arithmetic decoder reads past the end of each entropy-coded segment.
//
// The arithmetic decoder that meets a marker before its last block goes on
// with zero data, as the standard wants: an encoder leaves out the zero bytes
// at the end of a segment. Nothing then tells a segment that ends early from
// one whose encoder dropped a long run of zeros, but how much zero data the
// rest took to decode tells a photograph's lost rows (ten to seventy bits a
// block) from what an encoder leaves out (well under one, up to four for a
// block-aligned pattern). This source hands the decoder a run of zero bytes
// after every segment of every scan but refinement scans (bytes that decode
// exactly as the zero data the decoder would make up) and learns how many it
// used from the library's warning about the bytes the marker reader discards
// after the segment. A run used up entirely means at least that many.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// jpeglib.h needs the declarations of stdio.h and size_t before it.
#include <jpeglib.h>

#include "Utilities/kz_jpeg_stream_map.h"

namespace KZ {

// A segment that the decoder finished on more zero data than its picture
// could have left out.
struct JpegShortSegment {
    size_t scan = 0;  // 0-based, in stream order
    uint64_t zero_bytes_allowed = 0;  // for those rows; the decoder read more
    unsigned rows_left = 0;           // image rows of the scan still to decode when its data ran out
};

class JpegPaddedSource {
public:
    JpegPaddedSource(const uint8_t* bytes, size_t size, const JpegStreamMap& map);
    JpegPaddedSource(const JpegPaddedSource&) = delete;
    JpegPaddedSource& operator=(const JpegPaddedSource&) = delete;

    // Makes this the decompressor's source; the object must outlive its use.
    void install(jpeg_decompress_struct& info);

    // For the library's warning about `discarded` extraneous bytes before a
    // marker: true when they are the rest of a run of this source (the
    // warning is then no news for the caller).
    bool paddingDiscarded(long discarded);

    // After decoding: the first segment that used more zero data than allowed.
    bool shortSegmentFind(JpegShortSegment& found) const;

    // The zero bytes that an arithmetic-coded segment may be decoded on when
    // `blocks` blocks were left to decode as its data ran out: a run that a
    // whole picture's encoder may have left out.
    static uint64_t zeroBytesAllowed(uint64_t blocks);

private:
    struct Span {
        const uint8_t* data;  // nullptr: a run of zero bytes
        size_t size;
        size_t run;  // index into m_runs for a run
    };
    struct Run {
        size_t scan;
        uint64_t scan_blocks;
        uint64_t segment_blocks;
        unsigned image_height;
        // Every block of a scan that codes AC coefficients starts with an
        // end-of-block decision, which a segment's first block costs data
        // unless its values are the very ones that zero data decodes to: such
        // a segment without a byte of data is data that is missing.
        bool empty_with_ac;
        bool entered = false;
        JDIMENSION entry_row = 0;  // iMCU row being decoded when the run was entered
        JDIMENSION total_rows = 0;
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

    Manager m_manager{};
    std::vector<Span> m_spans;
    std::vector<Run> m_runs;
    size_t m_next_span = 0;
    size_t m_current_span = SIZE_MAX;
    uint64_t m_zeros_left = 0;  // of the run being served
};

}  // namespace KZ
