#pragma once
// Candidates of the YOLO-style decoders whose box, scores or keypoints hold a
// NaN or an infinity are skipped: such a box can neither be suppressed nor
// clamped into the image.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_detection_nms.h"

namespace KZ {

inline bool boxFinite(const NMS::BoxCornerEnc& box)
{
    return std::isfinite(box.ymin) && std::isfinite(box.xmin) && std::isfinite(box.ymax) && std::isfinite(box.xmax);
}

inline bool valuesFinite(const float* values, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) {
            return false;
        }
    }
    return true;
}

// Keeps, in order, the candidates whose box and score row (of `row` values)
// are finite; returns the former index of every candidate kept.
inline std::vector<size_t> finiteCandidatesKeep(std::vector<NMS::BoxCornerEnc>& boxes, std::vector<float>& scores,
                                                uint64_t row)
{
    std::vector<size_t> kept;
    kept.reserve(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (!boxFinite(boxes[i]) || !valuesFinite(scores.data() + i * row, row)) {
            continue;
        }
        const size_t to = kept.size();
        if (to != i) {
            boxes[to] = boxes[i];
            for (uint64_t c = 0; c < row; ++c) {
                scores[to * row + c] = scores[i * row + c];
            }
        }
        kept.push_back(i);
    }
    boxes.resize(kept.size());
    scores.resize(kept.size() * row);
    return kept;
}

}  // namespace KZ
