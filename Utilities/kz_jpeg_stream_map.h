#pragma once
// The marker structure of a JPEG stream, read the way the JPEG library reads
// it: the frame header, and for every scan before the end of the image its
// components, its spectral band and where each of its entropy-coded segments
// ends. The decoder uses it to judge what the library does not report: a
// component that no scan codes, and arithmetic-coded data that ends early.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace KZ {

struct JpegFrameComponent {
    int id = 0;
    int horizontal_sampling = 1;
    int vertical_sampling = 1;
};

// What a scan codes, which sets what its blocks cost on zero data.
enum class JpegScanKind {
    sequential,     // every coefficient of its blocks at once
    dc_first,       // progressive: the DC coefficients' first bits
    dc_refinement,  // progressive: one more bit of the DC coefficients
    ac_first,       // progressive: a band of AC coefficients' first bits
    ac_refinement,  // progressive: one more bit of a band of AC coefficients
};

struct JpegScan {
    std::vector<int> component_ids;
    int spectral_start = 0;
    int spectral_end = 63;
    int approximation_high = 0;
    unsigned restart_interval = 0;  // in MCUs; 0 without restart markers
    // Offsets of each entropy-coded segment's first byte, and of the marker
    // (fill bytes included) that ends it: one segment per restart interval.
    // The stream's size when it ends first.
    std::vector<size_t> segment_starts;
    std::vector<size_t> segment_ends;
};

struct JpegStreamMap {
    bool frame_found = false;
    bool arithmetic = false;
    bool progressive = false;
    unsigned height = 0;
    unsigned width = 0;
    std::vector<JpegFrameComponent> components;
    std::vector<JpegScan> scans;
    bool end_found = false;  // the end-of-image marker follows the last scan

    // Every block of every component, MCU padding left out.
    uint64_t scanBlocks(const JpegScan& scan) const;
    // Blocks the decoder decodes between two restart markers of the scan, or
    // in the whole scan without restarts: MCU padding included.
    uint64_t segmentBlocks(const JpegScan& scan) const;
    JpegScanKind scanKind(const JpegScan& scan) const;
};

// With `first_scan_only`, stops at the first scan's header: the frame and that
// scan's components, without reading entropy-coded data. A stream the library
// would refuse yields what came before the fault.
JpegStreamMap jpegStreamMapRead(const uint8_t* bytes, size_t size, bool first_scan_only);

}  // namespace KZ
