// What every segment of arithmetic-coded JPEG streams took past the end of
// its data, and whether the decoder takes each stream: the measurements
// behind the decoder's zero-data allowances (bench/jpeg_arithmetic_cuts.py
// drives it). Reads one file path a line on standard input and writes one
// JSON line for each:
//   {"path": ..., "accepted": bool, "refusal": text, "segments": [[scan,
//    segment, last, kind, holds_data (a byte other than zero: judged), zero_bytes_used, run_used_up,
//    blocks_left], ...]}
// with kind 0 sequential, 1 DC first, 2 DC refinement, 3 AC first, 4 AC
// refinement, and segments in stream order.

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

// jpeglib.h needs the declarations of stdio.h and size_t before it.
#include <jpeglib.h>
#include <jerror.h>

#include <nlohmann/json.hpp>

#include "Utilities/ImageUtils.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_jpeg_padded_source.h"
#include "Utilities/kz_jpeg_stream_map.h"

namespace {

struct ProbeErrors {
    jpeg_error_mgr library;
    std::jmp_buf leave;
    KZ::JpegPaddedSource* source;
};

ProbeErrors& errorsOf(j_common_ptr info)
{
    return *reinterpret_cast<ProbeErrors*>(info->err);
}

void probeErrorExit(j_common_ptr info)
{
    std::longjmp(errorsOf(info).leave, 1);
}

void probeMessage(j_common_ptr info, int level)
{
    if (level < 0 && info->err->msg_code == JWRN_EXTRANEOUS_DATA) {
        (void)errorsOf(info).source->paddingDiscarded(info->err->msg_parm.i[0]);
    }
}

void probeProgress(j_common_ptr info)
{
    errorsOf(info).source->mcuCountingStart(*reinterpret_cast<j_decompress_ptr>(info));
}

// Decodes every row; false when the library gave up. Holds nothing with a
// destructor across the library's longjmp.
bool decodeAll(jpeg_decompress_struct& info, ProbeErrors& errors, KZ::JpegPaddedSource& source,
               jpeg_progress_mgr& progress)
{
    if (setjmp(errors.leave) != 0) {
        return false;
    }
    info.progress = &progress;
    source.install(info);
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    // In the library's pool, given back with the decompressor.
    const JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                     info.output_width * info.output_components, 1);
    while (info.output_scanline < info.output_height) {
        jpeg_read_scanlines(&info, row, 1);
    }
    jpeg_finish_decompress(&info);
    return true;
}

// Decodes over a measuring source; false when the library gave up.
bool measure(const std::string& bytes, std::vector<KZ::JpegSegmentZeroData>& segments)
{
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const KZ::JpegStreamMap map = KZ::jpegStreamMapRead(data, bytes.size(), false);
    if (!map.arithmetic) {
        return false;
    }
    KZ::JpegPaddedSource source(data, bytes.size(), map, true);
    jpeg_decompress_struct info{};
    ProbeErrors errors{};
    jpeg_progress_mgr progress{};
    info.err = jpeg_std_error(&errors.library);
    errors.library.error_exit = probeErrorExit;
    errors.library.emit_message = probeMessage;
    errors.source = &source;
    progress.progress_monitor = probeProgress;
    jpeg_create_decompress(&info);
    const bool decoded = decodeAll(info, errors, source, progress);
    jpeg_destroy_decompress(&info);
    segments = source.segmentsZeroData();
    return decoded;
}

}  // namespace

int main()
{
    std::string path;
    while (std::getline(std::cin, path)) {
        std::ifstream file(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        nlohmann::json line = {{"path", path}, {"accepted", true}, {"refusal", ""}};
        try {
            KZ::BasicTensor input(0, "", {bytes.size()}, KZ_UINT8);
            std::copy(bytes.begin(), bytes.end(), input.data<uint8_t>());
            (void)KZ::jpeg_decompress(input, KZ::PixelFormat::RGB);
        } catch (const KZException& error) {
            line["accepted"] = false;
            line["refusal"] = error.what();
        }
        std::vector<KZ::JpegSegmentZeroData> segments;
        line["measured"] = measure(bytes, segments);
        nlohmann::json rows = nlohmann::json::array();
        for (const KZ::JpegSegmentZeroData& segment : segments) {
            rows.push_back({segment.scan, segment.segment, segment.last, static_cast<int>(segment.kind),
                            segment.holds_data, segment.zero_bytes_used, segment.run_used_up, segment.blocks_left});
        }
        line["segments"] = rows;
        std::cout << line.dump() << std::endl;
    }
    return 0;
}
