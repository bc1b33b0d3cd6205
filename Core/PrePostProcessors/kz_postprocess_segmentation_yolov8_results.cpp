// YOLOv8 instance segmentation: run-length encoding of a mask and the frame's
// result array.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_segmentation_yolov8.h"
#include "Core/kz_module_constants.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

constexpr const char kPrefix[] = "YOLOv8 Segmentation postprocessor: ";

// A mask-box corner as an integer; the corners are whole model-input pixels.
int32_t cornerToInt(float corner)
{
    if (!(corner >= 0.0f && corner < 2147483648.0f)) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE,
                     std::string(kPrefix) + "the mask box corner " + std::to_string(corner) +
                         " is not a model-input pixel");
    }
    return static_cast<int32_t>(corner);
}

// Writes the value as 4 bytes, least significant first; returns the next position.
char* uint32Store(char* out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        *out++ = static_cast<char>((value >> shift) & 0xffu);
    }
    return out;
}

}  // namespace

json SegmentationPostprocessYoloV8::rle(const std::vector<uint8_t>& mask, const BoxCornerEnc& mask_box)
{
    KZ_TRACE_SCOPE(SegmentationPostprocessYoloV8, KZTrace::lvlFull, "SegmentationPostprocessYoloV8::rle");
    const int32_t x_min = cornerToInt(mask_box.xmin);
    const int32_t y_min = cornerToInt(mask_box.ymin);
    // An inverted box is as empty as one of zero extent.
    const int32_t width = std::max(0, cornerToInt(mask_box.xmax) - x_min);
    const int32_t height = std::max(0, cornerToInt(mask_box.ymax) - y_min);
    if (mask.size() != static_cast<uint64_t>(width) * static_cast<uint64_t>(height)) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                     std::string(kPrefix) + "a mask of " + std::to_string(mask.size()) + " bytes for a box of " +
                         std::to_string(width) + "x" + std::to_string(height) + " pixels");
    }

    // Run lengths are uint32: a larger mask could not be encoded.
    if (mask.size() > std::numeric_limits<uint32_t>::max()) {
        KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                     std::string(kPrefix) + "a mask of " + std::to_string(mask.size()) +
                         " pixels is too large to encode");
    }
    std::string data;
    if (!mask.empty()) {
        size_t runs = 1;
        for (size_t i = 1; i < mask.size(); ++i) {
            runs += mask[i] != mask[i - 1] ? 1 : 0;
        }
        // All run values, then all run lengths.
        std::string bytes(8 * runs, '\0');
        char* value_out = &bytes[0];
        char* length_out = value_out + 4 * runs;
        uint32_t length = 1;
        for (size_t i = 1; i <= mask.size(); ++i) {
            if (i < mask.size() && mask[i] == mask[i - 1]) {
                ++length;
                continue;
            }
            value_out = uint32Store(value_out, mask[i - 1]);
            length_out = uint32Store(length_out, length);
            length = 1;
        }
        data = base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    return json{{"data", std::move(data)}, {"height", height}, {"width", width}, {"x_min", x_min}, {"y_min", y_min}};
}

json SegmentationPostprocessYoloV8::resultsPrepare(const std::vector<BoxCornerEnc>& boxes,
                                                   const std::vector<int>& class_ids, const std::vector<float>& scores,
                                                   const std::vector<json>& masks)
{
    KZ_TRACE_SCOPE(SegmentationPostprocessYoloV8, KZTrace::lvlFull, "SegmentationPostprocessYoloV8::resultsPrepare");
    if (masks.size() != boxes.size()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_API_USAGE,
                     kPrefix + std::to_string(masks.size()) + " masks for " + std::to_string(boxes.size()) + " boxes");
    }
    // The detector's objects ("bbox" clamped to the input, class, label,
    // score), each completed by its mask.
    json result = DetectionPostprocessBaseIf::resultsPrepare(boxes, class_ids, scores);
    for (size_t i = 0; i < masks.size(); ++i) {
        result[i][ResultTags::tag_mask] = masks[i];
    }
    return result;
}

}  // namespace KZ
