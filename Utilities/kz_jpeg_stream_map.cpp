/*
 * Walks a JPEG byte stream from marker to marker and records its frame header, its scans and the
 * byte ranges of their entropy-coded data, without decoding a coefficient. jpegStreamMapRead
 * drives a Reader whose position m_at is shared by its methods: nextMarker yields a code, segment
 * steps over the payload that follows it, and entropyData runs from a scan header to the next
 * marker that is not a restart. The block counts and the scan kind are computed on request from
 * the finished map, so they need the frame's size, components and progressive flag to be filled in
 * first.
 */
#include "Utilities/kz_jpeg_stream_map.h"

#include <algorithm>
#include <cstring>

namespace KZ {

namespace {

constexpr uint8_t kMarkerStart = 0xFF;
constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kStartOfScan = 0xDA;
constexpr uint8_t kRestartInterval = 0xDD;
constexpr uint8_t kTemporary = 0x01;

bool isRestart(uint8_t code)
{
    return code >= 0xD0 && code <= 0xD7;
}

// Frame headers: C0 to CF less DHT (C4), JPG (C8) and DAC (CC).
bool isFrameHeader(uint8_t code)
{
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// Big-endian, as JPEG stores its numbers: bytes 0x01 0x40 give 320. The caller must have checked
// that two bytes are there.
unsigned readU16(const uint8_t* at)
{
    return (static_cast<unsigned>(at[0]) << 8) | at[1];
}

// Rounds up, so a partly covered block counts as a whole one: 17 over 8 gives 3, and a value of 0
// gives 0. The divisor must not be 0.
unsigned ceilDiv(uint64_t value, uint64_t divisor)
{
    return static_cast<unsigned>((value + divisor - 1) / divisor);
}

// A forward cursor over borrowed bytes, which must outlive it. m_at may reach m_size but does not
// pass it once the start marker has been checked and skipped.
class Reader {
public:
    Reader(const uint8_t* bytes, size_t size) : m_bytes(bytes), m_size(size) {}

    // The next marker's code as the library finds it: bytes before 0xFF and
    // fill bytes are skipped. Leaves m_at after the code; false at the end.
    bool nextMarker(uint8_t& code)
    {
        for (;;) {
            const void* found = m_at < m_size ? std::memchr(m_bytes + m_at, kMarkerStart, m_size - m_at) : nullptr;
            if (found == nullptr) {
                return false;
            }
            m_at = static_cast<size_t>(static_cast<const uint8_t*>(found) - m_bytes);
            while (m_at < m_size && m_bytes[m_at] == kMarkerStart) {
                ++m_at;
            }
            if (m_at >= m_size) {
                return false;
            }
            code = m_bytes[m_at++];
            // A zero after 0xFF is a stuffed data byte and no marker, so the search goes on behind
            // it.
            if (code != 0) {
                return true;
            }
        }
    }

    // The payload of a segment with a length field; false when it runs past the end.
    bool segment(const uint8_t*& payload, size_t& length)
    {
        if (m_at + 2 > m_size) {
            return false;
        }
        const unsigned field = readU16(m_bytes + m_at);
        // The length field counts its own two bytes, so a value below 2 is malformed, and 17 means
        // 15 bytes of payload. On failure m_at stays where it was.
        if (field < 2 || m_at + field > m_size) {
            return false;
        }
        payload = m_bytes + m_at + 2;
        length = field - 2;
        m_at += field;
        return true;
    }

    // Reads entropy-coded data up to the marker that ends the scan, noting the
    // end of every segment (restart markers separate them). Leaves m_at at
    // that marker's first byte.
    void entropyData(JpegScan& scan)
    {
        // Each start pushed here or after a restart marker gets exactly one end before the method
        // returns, so the two lists have equal length and pair up by index.
        scan.segment_starts.push_back(m_at);
        for (;;) {
            const void* found = m_at < m_size ? std::memchr(m_bytes + m_at, kMarkerStart, m_size - m_at) : nullptr;
            if (found == nullptr) {
                m_at = m_size;
                scan.segment_ends.push_back(m_size);
                return;
            }
            const size_t marker = static_cast<size_t>(static_cast<const uint8_t*>(found) - m_bytes);
            size_t code_at = marker;
            while (code_at < m_size && m_bytes[code_at] == kMarkerStart) {
                ++code_at;
            }
            if (code_at >= m_size) {
                m_at = m_size;
                // A run of 0xFF with nothing after it is not counted as data: the segment ends at
                // the first of them.
                scan.segment_ends.push_back(marker);
                return;
            }
            const uint8_t code = m_bytes[code_at];
            if (code == 0) {  // a stuffed 0xFF data byte
                m_at = code_at + 1;
                continue;
            }
            // The end is the first 0xFF, ahead of any fill bytes, while the next start lies behind
            // the code: FF FF D0 at offset 100 ends one segment at 100 and starts the next at 103.
            scan.segment_ends.push_back(marker);
            if (!isRestart(code)) {
                // Stepping back to the marker lets the next nextMarker call read it again and
                // handle it as the end of the image or as another segment.
                m_at = marker;
                return;
            }
            m_at = code_at + 1;
            scan.segment_starts.push_back(m_at);
        }
    }

    bool startsWithImage() const { return m_size >= 2 && m_bytes[0] == kMarkerStart && m_bytes[1] == kStartOfImage; }
    void skipStart() { m_at = 2; }

private:
    const uint8_t* m_bytes;
    size_t m_size;
    size_t m_at = 0;
};

// Payload layout: one byte of precision, two of height, two of width, the component count, then
// three bytes a component, so three components need 15 bytes. Both length checks come before the
// first write, so a false return leaves the map untouched.
bool frameRead(const uint8_t* payload, size_t length, uint8_t code, JpegStreamMap& map)
{
    if (length < 6) {
        return false;
    }
    const size_t count = payload[5];
    if (length < 6 + 3 * count) {
        return false;
    }
    map.frame_found = true;
    // Relies on the caller having passed isFrameHeader: of the codes it accepts, those from C9 up
    // are the arithmetic-coded ones.
    map.arithmetic = code >= 0xC9;
    map.progressive = code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
    map.height = readU16(payload + 1);
    map.width = readU16(payload + 3);
    for (size_t index = 0; index < count; ++index) {
        const uint8_t* entry = payload + 6 + 3 * index;
        // The two sampling factors share a byte, horizontal in the high half: 0x21 means 2 across
        // and 1 down. A factor of 0 is raised to 1 so that the component still counts blocks.
        map.components.push_back({entry[0], std::max(1, entry[1] >> 4), std::max(1, entry[1] & 0x0F)});
    }
    return true;
}

// Payload layout: the component count, two bytes a component (its id, then its table choice, not
// kept), the first and last coefficient of the band, and a byte whose high half is the previous
// bit position. Three components need 10 bytes.
bool scanHeaderRead(const uint8_t* payload, size_t length, unsigned restart_interval, JpegScan& scan)
{
    if (length < 1) {
        return false;
    }
    const size_t count = payload[0];
    if (length < 1 + 2 * count + 3) {
        return false;
    }
    for (size_t index = 0; index < count; ++index) {
        scan.component_ids.push_back(payload[1 + 2 * index]);
    }
    const uint8_t* band = payload + 1 + 2 * count;
    scan.spectral_start = band[0];
    scan.spectral_end = band[1];
    scan.approximation_high = band[2] >> 4;
    // The interval in force at this header is copied, as a later definition applies just to the
    // scans after it.
    scan.restart_interval = restart_interval;
    return true;
}

}  // namespace

// Each component's own size is rounded up to whole blocks. For a 17x17 image with factors 2x2, 1x1
// and 1x1, the first has ceil(34/16) = 3 columns and 3 rows, the others 2 and 2, so a scan of all
// three gives 9 + 4 + 4 = 17. An id that the frame lacks adds nothing.
uint64_t JpegStreamMap::scanBlocks(const JpegScan& scan) const
{
    int max_horizontal = 1;
    int max_vertical = 1;
    for (const JpegFrameComponent& component : components) {
        max_horizontal = std::max(max_horizontal, component.horizontal_sampling);
        max_vertical = std::max(max_vertical, component.vertical_sampling);
    }
    uint64_t blocks = 0;
    for (const int id : scan.component_ids) {
        for (const JpegFrameComponent& component : components) {
            if (component.id == id) {
                const unsigned columns = ceilDiv(static_cast<uint64_t>(width) * component.horizontal_sampling,
                                                 static_cast<uint64_t>(max_horizontal) * 8);
                const unsigned rows = ceilDiv(static_cast<uint64_t>(height) * component.vertical_sampling,
                                              static_cast<uint64_t>(max_vertical) * 8);
                blocks += static_cast<uint64_t>(columns) * rows;
                break;
            }
        }
    }
    return blocks;
}

uint64_t JpegStreamMap::segmentBlocks(const JpegScan& scan) const
{
    // A scan of one component codes its blocks one an MCU; an interleaved
    // scan codes whole MCUs, the blocks past the image's edge included.
    uint64_t units = scanBlocks(scan);
    uint64_t blocks_in_unit = 1;
    if (scan.component_ids.size() > 1) {
        int max_horizontal = 1;
        int max_vertical = 1;
        for (const JpegFrameComponent& component : components) {
            max_horizontal = std::max(max_horizontal, component.horizontal_sampling);
            max_vertical = std::max(max_vertical, component.vertical_sampling);
        }
        // An MCU spans 8 times the largest factors in pixels. The 17x17 image with factors 2x2,
        // 1x1 and 1x1 has 2 x 2 = 4 MCUs of 4 + 1 + 1 = 6 blocks, so 24 blocks against the 17
        // without padding.
        units = static_cast<uint64_t>(ceilDiv(width, static_cast<uint64_t>(max_horizontal) * 8)) *
                ceilDiv(height, static_cast<uint64_t>(max_vertical) * 8);
        blocks_in_unit = 0;
        for (const int id : scan.component_ids) {
            for (const JpegFrameComponent& component : components) {
                if (component.id == id) {
                    blocks_in_unit += static_cast<uint64_t>(component.horizontal_sampling) *
                                      static_cast<uint64_t>(component.vertical_sampling);
                    break;
                }
            }
        }
    }
    const uint64_t all = units * blocks_in_unit;
    // The minimum covers an interval longer than the scan: with 4 MCUs of 6 blocks, an interval of
    // 1 gives 6, and one of 10 gives 24, not 60.
    return scan.restart_interval == 0 ? all
                                      : std::min(all, static_cast<uint64_t>(scan.restart_interval) * blocks_in_unit);
}

JpegScanKind JpegStreamMap::scanKind(const JpegScan& scan) const
{
    if (!progressive) {
        return JpegScanKind::sequential;
    }
    // In a progressive stream a band starting at 0 holds the DC coefficient, and a previous bit
    // position of 0 marks the first pass over the band.
    if (scan.spectral_start == 0) {
        return scan.approximation_high == 0 ? JpegScanKind::dc_first : JpegScanKind::dc_refinement;
    }
    return scan.approximation_high == 0 ? JpegScanKind::ac_first : JpegScanKind::ac_refinement;
}

JpegStreamMap jpegStreamMapRead(const uint8_t* bytes, size_t size, bool first_scan_only)
{
    JpegStreamMap map;
    Reader reader(bytes, size);
    if (bytes == nullptr || !reader.startsWithImage()) {
        return map;
    }
    // Without this step the loop would meet the opening marker again and stop as if at a second
    // start.
    reader.skipStart();
    unsigned restart_interval = 0;
    uint8_t code = 0;
    while (reader.nextMarker(code)) {
        if (code == kEndOfImage) {
            map.end_found = true;
            return map;
        }
        if (isRestart(code) || code == kTemporary) {
            continue;  // markers without a segment
        }
        if (code == kStartOfImage) {
            return map;  // the library refuses a second start
        }
        const uint8_t* payload = nullptr;
        size_t length = 0;
        // From here m_at is past the payload, so segments that no branch below handles, such as
        // tables, are skipped simply by going round the loop.
        if (!reader.segment(payload, length)) {
            return map;
        }
        if (isFrameHeader(code)) {
            // Refusing a second frame header also keeps components from being appended twice.
            if (map.frame_found || !frameRead(payload, length, code, map)) {
                return map;
            }
        } else if (code == kRestartInterval) {
            if (length < 2) {
                return map;
            }
            restart_interval = readU16(payload);
        } else if (code == kStartOfScan) {
            JpegScan scan;
            if (!map.frame_found || !scanHeaderRead(payload, length, restart_interval, scan)) {
                return map;
            }
            // The scan is stored before its data is read, so entropyData writes the offsets into
            // the stored copy. With first_scan_only both offset lists stay empty.
            map.scans.push_back(std::move(scan));
            if (first_scan_only) {
                return map;
            }
            reader.entropyData(map.scans.back());
        }
    }
    // The bytes ran out before an end-of-image marker, so end_found stays false while the frame
    // and scans read so far are kept.
    return map;
}

}  // namespace KZ
