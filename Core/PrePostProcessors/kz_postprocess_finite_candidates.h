#pragma once
// The rule every decoder applies where it takes a candidate: a candidate is
// skipped when a value the decoder reads for it (box values, scores, angle,
// keypoints, mask coefficients) or derives from them is a NaN or an infinity.
// Such a box can neither be suppressed nor clamped into the image, and a
// logistic, a clamp or a maximum would turn an infinity into a plausible
// number. The other candidates of the frame are decoded as usual.
//
// A box the model gives by its corners (or by a size) is likewise skipped when
// a minimum lies beyond its maximum (a negative size): such corners describe
// no box, and reordering them would guess at what the model meant. So is a box
// wholly outside the picture: clamped into it, it would be a box of no extent
// on an edge with its full score. PictureFrame::contains is the one test of
// both that every decoder applies to the boxes it reports.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_detection_nms.h"
#include "DNN/Net/kz_sw_ops.h"

namespace KZ {

inline bool boxFinite(const NMS::BoxCornerEnc& box)
{
    return std::isfinite(box.ymin) && std::isfinite(box.xmin) && std::isfinite(box.ymax) && std::isfinite(box.xmax);
}

// Corners in order: a box of no extent is a box, an inverted one is not.
inline bool boxOrdered(const NMS::BoxCornerEnc& box)
{
    return box.ymin <= box.ymax && box.xmin <= box.xmax;
}

// The picture a decoder's boxes are reported in: `scale_x` and `scale_y` take
// the decoder's box units to model-input pixels, of which the picture is
// `width` x `height`.
struct PictureFrame {
    double scale_x;
    double scale_y;
    double width;
    double height;

    // A span [low, high] meets [0, limit] when they share a stretch of length;
    // a span of no length (a flat box) when it lies within. A span that only
    // touches an edge from outside would be clamped to nothing. A model with
    // no image input has a picture of no size, where nothing can be judged.
    static bool spanMeets(double low, double high, double limit)
    {
        if (!(limit > 0.0)) {
            return true;
        }
        const double from = std::max(low, 0.0);
        const double to = std::min(high, limit);
        return low < high ? from < to : from <= to;
    }

    // Finite corners, in order, and not wholly outside the picture. A box
    // partly outside is kept (and clamped where it is reported).
    bool contains(const NMS::BoxCornerEnc& box) const
    {
        return boxFinite(box) && boxOrdered(box) &&
               spanMeets(static_cast<double>(box.xmin) * scale_x, static_cast<double>(box.xmax) * scale_x, width) &&
               spanMeets(static_cast<double>(box.ymin) * scale_y, static_cast<double>(box.ymax) * scale_y, height);
    }
};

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
// are finite and for which `also_finite(index)` holds; returns the former
// index of every candidate kept, so that the caller can keep what it holds
// per candidate besides.
template <typename Predicate>
std::vector<size_t> finiteCandidatesKeep(std::vector<NMS::BoxCornerEnc>& boxes, std::vector<float>& scores,
                                         uint64_t row, const Predicate& also_finite)
{
    std::vector<size_t> kept;
    kept.reserve(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (!boxFinite(boxes[i]) || !valuesFinite(scores.data() + i * row, row) || !also_finite(i)) {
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

// finiteCandidatesKeep that also skips every candidate whose box is not in
// the picture (PictureFrame::contains).
template <typename Predicate>
std::vector<size_t> pictureCandidatesKeep(std::vector<NMS::BoxCornerEnc>& boxes, std::vector<float>& scores,
                                          uint64_t row, const PictureFrame& picture, const Predicate& also_kept)
{
    // The predicate sees candidate i before anything is moved onto it.
    return finiteCandidatesKeep(boxes, scores, row,
                                [&](size_t i) { return picture.contains(boxes[i]) && also_kept(i); });
}

inline std::vector<size_t> pictureCandidatesKeep(std::vector<NMS::BoxCornerEnc>& boxes, std::vector<float>& scores,
                                                 uint64_t row, const PictureFrame& picture)
{
    return pictureCandidatesKeep(boxes, scores, row, picture, [](size_t) { return true; });
}

// The softmax over the finite values, in place: a NaN or an infinity takes no
// part (it would make every probability NaN) and stays as it is, so that its
// candidate is still skipped. A count of 0 raises as Softmax does.
inline void finiteSoftmax(float* values, size_t count)
{
    std::vector<float> finite;
    finite.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (std::isfinite(values[i])) {
            finite.push_back(values[i]);
        }
    }
    if (finite.size() == count) {
        Softmax(values, values, count);
        return;
    }
    if (finite.empty()) {
        return;
    }
    Softmax(finite.data(), finite.data(), finite.size());
    size_t next = 0;
    for (size_t i = 0; i < count; ++i) {
        if (std::isfinite(values[i])) {
            values[i] = finite[next++];
        }
    }
}

}  // namespace KZ
