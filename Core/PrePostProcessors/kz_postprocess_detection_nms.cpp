#include "Core/PrePostProcessors/kz_postprocess_detection_nms.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "Core/kz_module_constants.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_assert.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

// How the scores vector splits into rows, checked as both cores require.
struct CandidateLayout {
    size_t num_boxes;
    int row_length;    // num_classes_with_background
    int label_offset;  // 1 when every row starts with a background column

    size_t boxOf(int flat) const { return static_cast<size_t>((flat - label_offset) / row_length); }
    int classOf(int flat) const { return (flat - label_offset) % row_length; }
    int flatOf(size_t box, int class_id) const
    {
        return static_cast<int>(box) * row_length + label_offset + class_id;
    }
};

CandidateLayout candidateLayoutCheck(const std::vector<NMS::BoxCornerEnc>& boxes, const std::vector<float>& scores,
                                     int64_t num_classes)
{
    const size_t num_boxes = boxes.size();
    KZ_ASSERT_GT(num_boxes, 0) << "the number of found boxes";
    const size_t num_classes_with_background = scores.size() / num_boxes;
    KZ_ASSERT_GT(num_classes_with_background, 0) << "the number of known classes";
    const int64_t label_offset = static_cast<int64_t>(num_classes_with_background) - num_classes;
    KZ_ASSERT_LELE(label_offset, 0, 1);
    // Flat indices are 32-bit; a larger candidate set cannot be addressed.
    if (num_boxes * num_classes_with_background > static_cast<size_t>(std::numeric_limits<int>::max())) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE,
                     "NMS: " + std::to_string(num_boxes) + " boxes of " + std::to_string(num_classes_with_background) +
                         " scores each are more candidates than suppression can index");
    }
    return CandidateLayout{num_boxes, static_cast<int>(num_classes_with_background), static_cast<int>(label_offset)};
}

// Fills the three output lists from selected flat indices; returns the box index of each entry.
std::vector<int> selectionWrite(const std::vector<int>& flat_indices, const CandidateLayout& layout,
                                const std::vector<NMS::BoxCornerEnc>& boxes, const std::vector<float>& scores,
                                std::vector<NMS::BoxCornerEnc>& selected_boxes, std::vector<int>& selected_class_ids,
                                std::vector<float>& selected_scores)
{
    selected_boxes.clear();
    selected_class_ids.clear();
    selected_scores.clear();
    selected_boxes.reserve(flat_indices.size());
    selected_class_ids.reserve(flat_indices.size());
    selected_scores.reserve(flat_indices.size());
    std::vector<int> box_indices;
    box_indices.reserve(flat_indices.size());
    for (const int flat : flat_indices) {
        const size_t box = layout.boxOf(flat);
        box_indices.push_back(static_cast<int>(box));
        selected_scores.push_back(scores[static_cast<size_t>(flat)]);
        selected_boxes.push_back(boxes[box]);
        selected_class_ids.push_back(layout.classOf(flat));
    }
    return box_indices;
}

// A box with its area, computed once for the many overlaps it takes part in.
struct PreparedBox {
    NMS::BoxCornerEnc box;
    float area;
};

PreparedBox prepared(const NMS::BoxCornerEnc& box)
{
    return PreparedBox{box, (box.ymax - box.ymin) * (box.xmax - box.xmin)};
}

// Intersection over union; 0 when either box has no positive area. The same
// arithmetic as the vectorised pass of axisAlignedKeep below.
float iouOf(const PreparedBox& a, const PreparedBox& b)
{
    if (!(a.area > 0.0f) || !(b.area > 0.0f)) {
        return 0.0f;
    }
    const float height = std::max(std::min(a.box.ymax, b.box.ymax) - std::max(a.box.ymin, b.box.ymin), 0.0f);
    const float width = std::max(std::min(a.box.xmax, b.box.xmax) - std::max(a.box.xmin, b.box.xmin), 0.0f);
    const float intersection = height * width;
    return intersection / (a.area + b.area - intersection);
}

// Greedy suppression over the positions 0 .. count-1 in order: a position is
// kept unless an earlier kept one suppresses it (suppresses(kept, later)),
// until limit = min(max_count, count) are kept. Returns the kept positions.
template <typename Suppresses>
std::vector<int> greedyKeep(int max_count, int count, const Suppresses& suppresses)
{
    const int limit = std::min(max_count, count);
    std::vector<int> kept;
    kept.reserve(static_cast<size_t>(limit));  // a negative limit raises std::length_error
    std::vector<char> suppressed(static_cast<size_t>(count), 0);
    for (int i = 0; i < count && static_cast<int>(kept.size()) < limit; ++i) {
        if (suppressed[static_cast<size_t>(i)] != 0) {
            continue;
        }
        kept.push_back(i);
        for (int j = i + 1; j < count; ++j) {
            if (suppressed[static_cast<size_t>(j)] == 0 && suppresses(i, j)) {
                suppressed[static_cast<size_t>(j)] = 1;
            }
        }
    }
    return kept;
}

// The values at the given positions.
std::vector<int> valuesAt(const std::vector<int>& values, const std::vector<int>& positions)
{
    std::vector<int> result;
    result.reserve(positions.size());
    for (const int position : positions) {
        result.push_back(values[static_cast<size_t>(position)]);
    }
    return result;
}

// Greedy axis-aligned suppression of items in their order, each standing for
// a box: greedyKeep with "IoU above the threshold", with the boxes laid out
// by coordinate so that the overlaps of a kept box with all later ones are
// computed in one vectorisable pass.
template <typename BoxOf>
std::vector<int> axisAlignedKeep(int max_count, const std::vector<int>& items, const BoxOf& box_of,
                                 float iou_threshold)
{
    const size_t count = items.size();
    std::vector<float> coordinates(5 * count);
    float* const ymin = coordinates.data();
    float* const xmin = ymin + count;
    float* const ymax = xmin + count;
    float* const xmax = ymax + count;
    float* const area = xmax + count;
    for (size_t i = 0; i < count; ++i) {
        const PreparedBox box = prepared(box_of(items[i]));
        ymin[i] = box.box.ymin;
        xmin[i] = box.box.xmin;
        ymax[i] = box.box.ymax;
        xmax[i] = box.box.xmax;
        area[i] = box.area;
    }
    const int limit = std::min(max_count, static_cast<int>(count));
    std::vector<int> kept;
    kept.reserve(static_cast<size_t>(limit));  // a negative limit raises std::length_error
    std::vector<uint32_t> suppressed(count, 0);
    for (size_t i = 0; i < count && static_cast<int>(kept.size()) < limit; ++i) {
        if (suppressed[i] != 0) {
            continue;
        }
        kept.push_back(items[i]);
        // Overlaps with boxes already suppressed change nothing, so all later ones are computed.
        const float top = ymin[i], left = xmin[i], bottom = ymax[i], right = xmax[i];
        const bool kept_has_area = area[i] > 0.0f;
        const bool zero_suppresses = 0.0f > iou_threshold;  // the IoU of a box without area is 0
        for (size_t j = i + 1; j < count; ++j) {
            const float height = std::max(std::min(bottom, ymax[j]) - std::max(top, ymin[j]), 0.0f);
            const float width = std::max(std::min(right, xmax[j]) - std::max(left, xmin[j]), 0.0f);
            const float intersection = height * width;
            // Branch-free, so that the loop vectorises: divide always, select by bit operations.
            const float ratio = intersection / (area[i] + area[j] - intersection);
            const bool has_area = kept_has_area & (area[j] > 0.0f);
            suppressed[j] |= static_cast<uint32_t>((has_area & (ratio > iou_threshold)) | (!has_area & zero_suppresses));
        }
    }
    return kept;
}

// Orders flat indices (or row starts, through key) by score, highest first, keeping input order on ties.
template <typename Key>
void sortByScoreDescending(std::vector<int>& items, const Key& key)
{
    std::stable_sort(items.begin(), items.end(), [&key](int a, int b) { return key(a) > key(b); });
}

// The class a left-to-right scan keeps that takes a later class only for a
// strictly greater score: the first class of the highest score, NaN scores
// never being the highest, except that a NaN in class 0 stays (nothing
// compares greater). Sixteen lanes scan at once, each keeping the first class
// of its own highest score, so that no comparison waits for the one before;
// the lanes then agree on the highest score and its lowest class.
int bestClassOf(const float* row, int num_classes)
{
    if (std::isnan(row[0])) {
        return 0;
    }
    typedef float Scores __attribute__((vector_size(16)));
    typedef int32_t Classes __attribute__((vector_size(16)));
    constexpr int lanes = sizeof(Scores) / sizeof(float);
    constexpr int groups = 4;
    constexpr int step = groups * lanes;
    Scores best[groups];
    Classes best_class[groups];
    Classes lane_class[groups];
    for (int g = 0; g < groups; ++g) {
        best[g] = Scores{} + row[0];
        best_class[g] = Classes{};
        lane_class[g] = Classes{0, 1, 2, 3} + g * lanes;
    }
    int c = 0;
    for (; c + step <= num_classes; c += step) {
        for (int g = 0; g < groups; ++g) {
            Scores values;
            std::memcpy(&values, row + c + g * lanes, sizeof values);
            const Classes greater = values > best[g];  // false for a NaN value
            best[g] = greater ? values : best[g];
            best_class[g] = greater ? lane_class[g] : best_class[g];
            lane_class[g] += step;
        }
    }
    float highest = row[0];
    int first = 0;
    for (int g = 0; g < groups; ++g) {
        for (int l = 0; l < lanes; ++l) {
            if (best[g][l] > highest || (best[g][l] == highest && best_class[g][l] < first)) {
                highest = best[g][l];
                first = best_class[g][l];
            }
        }
    }
    for (; c < num_classes; ++c) {
        if (row[c] > highest) {
            highest = row[c];
            first = c;
        }
    }
    return first;
}

// The k best classes of one score row as flat indices, best first. The set
// starts as classes 0 .. k-1; a later class displaces the lowest member only
// with a strictly greater score, so on equal scores the lower class id stays.
void bestClassesChoose(const std::vector<float>& scores, int row_start, int num_classes, int k, int* chosen)
{
    if (k == 1) {
        chosen[0] = row_start + bestClassOf(scores.data() + row_start, num_classes);
        return;
    }
    const auto score = [&scores](int flat) { return scores[static_cast<size_t>(flat)]; };
    for (int j = 0; j < k; ++j) {
        chosen[j] = row_start + j;
    }
    for (int c = k; c < num_classes; ++c) {
        int lowest = 0;
        for (int j = 1; j < k; ++j) {
            const float s = score(chosen[j]);
            if (s < score(chosen[lowest]) || (s == score(chosen[lowest]) && chosen[j] > chosen[lowest])) {
                lowest = j;
            }
        }
        if (score(row_start + c) > score(chosen[lowest])) {
            chosen[lowest] = row_start + c;
        }
    }
    // Insertion sort: best score first, lower class first on ties. It needs
    // no consistent order, so NaN scores cannot upset it.
    for (int j = 1; j < k; ++j) {
        const int item = chosen[j];
        int at = j;
        while (at > 0 && (score(item) > score(chosen[at - 1]) ||
                          (score(item) == score(chosen[at - 1]) && item < chosen[at - 1]))) {
            chosen[at] = chosen[at - 1];
            --at;
        }
        chosen[at] = item;
    }
}

}  // namespace

float NMS::IOUCompute(const BoxCornerEnc& a, const BoxCornerEnc& b)
{
    return iouOf(prepared(a), prepared(b));
}

namespace {

// A rotated box as a Gaussian: centre (p, q) and covariance terms.
struct Gaussian {
    float p;
    float q;
    float m_pp;
    float m_qq;
    float m_pq;
};

Gaussian gaussianOf(const NMS::BoxCornerEnc& box, float angle, int class_id)
{
    // Boxes of different classes are set 7680 units apart so they never overlap.
    const float offset = static_cast<float>(static_cast<int64_t>(class_id) * 7680);
    const float alpha = static_cast<float>(static_cast<double>(box.ymax) * box.ymax / 12.0);
    const float beta = static_cast<float>(static_cast<double>(box.xmax) * box.xmax / 12.0);
    const float sin_t = std::sin(angle);
    const float cos_t = std::cos(angle);
    return Gaussian{box.ymin + offset, box.xmin + offset, alpha * sin_t * sin_t + beta * cos_t * cos_t,
                    alpha * cos_t * cos_t + beta * sin_t * sin_t, (beta - alpha) * cos_t * sin_t};
}

float determinantClamped(const Gaussian& g)
{
    return std::clamp(g.m_pp * g.m_qq - g.m_pq * g.m_pq, 0.0f, FLT_MAX);
}

}  // namespace

float NMS::IOUProbCompute(const BoxCornerEnc& box_a, const float& angle_a, const int& class_a,
                          const BoxCornerEnc& box_b, const float& angle_b, const int& class_b)
{
    constexpr float eps = 1e-7f;
    const Gaussian a = gaussianOf(box_a, angle_a, class_a);
    const Gaussian b = gaussianOf(box_b, angle_b, class_b);
    const float dp = a.p - b.p;
    const float dq = a.q - b.q;
    const float s_pp = a.m_pp + b.m_pp;
    const float s_qq = a.m_qq + b.m_qq;
    const float s_pq = a.m_pq + b.m_pq;
    const float det = s_pp * s_qq - s_pq * s_pq;
    const float t1 = (s_pp * dp * dp + s_qq * dq * dq) / (det + eps) * 0.25f;
    const float t2 = -(dq * s_pq * dp) / (det + eps) * 0.5f;
    const float t3 =
        0.5f * std::log(det / (4.0f * std::sqrt(determinantClamped(a) * determinantClamped(b)) + eps) + eps);
    const float distance = std::clamp(t1 + t2 + t3, eps, 100.0f);
    return 1.0f - std::sqrt(1.0f - std::exp(-distance) + eps);
}

std::vector<int> NMS::NonMaxSuppressionDo(int max_count, const std::vector<int>& candidates,
                                          const std::function<bool(int, int)>& suppresses)
{
    const int count = static_cast<int>(std::min<size_t>(candidates.size(), std::numeric_limits<int>::max()));
    const auto kept = greedyKeep(max_count, count, [&](int i, int j) {
        return suppresses(candidates[static_cast<size_t>(i)], candidates[static_cast<size_t>(j)]);
    });
    return valuesAt(candidates, kept);
}

std::vector<int> NMS::NonMaxSuppressionRegularCore(const std::vector<BoxCornerEnc>& boxes,
                                                   const std::vector<float>& scores, size_t num_classes,
                                                   float score_threshold, float iou_threshold, int max_detections,
                                                   int max_detections_per_class,
                                                   std::vector<BoxCornerEnc>& selected_boxes,
                                                   std::vector<int>& selected_class_ids,
                                                   std::vector<float>& selected_scores) const
{
    KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlDetailed, "DetectionPostprocess::NonMaxSuppressionRegularCore");
    const CandidateLayout layout = candidateLayoutCheck(boxes, scores, static_cast<int64_t>(num_classes));
    const auto score = [&scores](int flat) { return scores[static_cast<size_t>(flat)]; };
    const auto box_of = [&](int flat) -> const BoxCornerEnc& { return boxes[layout.boxOf(flat)]; };
    const size_t merged_limit = static_cast<size_t>(std::max(max_detections, 0));

    // The candidates of every class from one pass over the rows in memory
    // order, then grouped by class (a counting sort, so box order stays).
    std::vector<int> passing;
    std::vector<size_t> class_start(num_classes + 1, 0);
    constexpr size_t chunk = 64;
    for (size_t box = 0; box < layout.num_boxes; ++box) {
        const int row_start = layout.flatOf(box, 0);
        const float* const row = scores.data() + row_start;
        for (size_t first = 0; first < num_classes; first += chunk) {
            // Branch-free: every class is written, the count moves on only for a passing one.
            int found[chunk];
            size_t count = 0;
            const size_t end = std::min(num_classes, first + chunk);
            for (size_t c = first; c < end; ++c) {
                found[count] = static_cast<int>(c);
                count += row[c] >= score_threshold ? 1 : 0;
            }
            for (size_t i = 0; i < count; ++i) {
                passing.push_back(row_start + found[i]);
                ++class_start[static_cast<size_t>(found[i]) + 1];
            }
        }
    }
    for (size_t c = 0; c < num_classes; ++c) {
        class_start[c + 1] += class_start[c];
    }
    std::vector<int> by_class(passing.size());
    std::vector<size_t> class_end(class_start.begin(), class_start.end() - 1);
    for (const int flat : passing) {
        by_class[class_end[static_cast<size_t>(layout.classOf(flat))]++] = flat;
    }

    // The classes' selections one after another, then one stable sort by
    // score: on equal scores the earlier classes' entries stay first, as a
    // class by class merge would leave them, and the cut to max_detections
    // keeps the same entries as cutting after every merge.
    std::vector<int> merged;
    std::vector<int> candidates;
    for (size_t c = 0; c < num_classes; ++c) {
        if (class_start[c] == class_start[c + 1]) {
            continue;
        }
        candidates.assign(by_class.begin() + static_cast<std::ptrdiff_t>(class_start[c]),
                          by_class.begin() + static_cast<std::ptrdiff_t>(class_start[c + 1]));
        sortByScoreDescending(candidates, score);
        if (iou_threshold == 1.0f) {
            merged.insert(merged.end(), candidates.begin(), candidates.end());
        } else {
            const std::vector<int> selected =
                axisAlignedKeep(max_detections_per_class, candidates, box_of, iou_threshold);
            merged.insert(merged.end(), selected.begin(), selected.end());
        }
    }
    sortByScoreDescending(merged, score);
    if (merged.size() > merged_limit) {
        merged.resize(merged_limit);
    }
    return selectionWrite(merged, layout, boxes, scores, selected_boxes, selected_class_ids, selected_scores);
}

std::vector<int> NMS::NonMaxSuppressionFastCore(const std::vector<BoxCornerEnc>& boxes,
                                                const std::vector<float>& scores, int num_classes,
                                                float score_threshold, float iou_threshold, int max_detections,
                                                int max_classes_per_detection,
                                                std::vector<BoxCornerEnc>& selected_boxes,
                                                std::vector<int>& selected_class_ids,
                                                std::vector<float>& selected_scores,
                                                const BasicTensorVector& side_tensors) const
{
    KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlDetailed, "DetectionPostprocess::NonMaxSuppressionFastCore");
    // The last side tensor named after angles decides; angles must be float32.
    const BasicTensor* angle_tensor = nullptr;
    const float* angles = nullptr;
    bool agnostic = false;
    for (const BasicTensor& tensor : side_tensors) {
        if (tensor.m_name.find(ResultTags::tag_angle) != std::string::npos) {
            angle_tensor = &tensor;
            angles = tensor.data<float>();
            agnostic = tensor.m_name.find("agnostic") != std::string::npos;
        }
    }

    const CandidateLayout layout = candidateLayoutCheck(boxes, scores, num_classes);
    const int num_categories_per_anchor = std::min(max_classes_per_detection, num_classes);
    KZ_ASSERT_GT(num_categories_per_anchor, 0) << "the number of categories per anchor";
    if (angles != nullptr && angle_tensor->m_linear_size < layout.num_boxes) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                     "NMS: the angle tensor '" + angle_tensor->m_name + "' holds " +
                         std::to_string(angle_tensor->m_linear_size) + " angles, fewer than the " +
                         std::to_string(layout.num_boxes) + " candidate boxes");
    }
    const int k = num_categories_per_anchor;
    const auto score = [&scores](int flat) { return scores[static_cast<size_t>(flat)]; };

    // One row of k best flat indices per box whose best score passes the threshold.
    std::vector<int> table(layout.num_boxes * static_cast<size_t>(k));
    std::vector<int> order;
    order.reserve(layout.num_boxes);
    for (size_t box = 0; box < layout.num_boxes; ++box) {
        const int row_start = static_cast<int>(order.size()) * k;
        bestClassesChoose(scores, layout.flatOf(box, 0), num_classes, k, &table[static_cast<size_t>(row_start)]);
        if (score(table[static_cast<size_t>(row_start)]) >= score_threshold) {
            order.push_back(row_start);
        }
    }
    const auto best = [&table](int row_start) { return table[static_cast<size_t>(row_start)]; };
    sortByScoreDescending(order, [&](int row_start) { return score(best(row_start)); });

    std::vector<int> selected;
    if (iou_threshold == 1.0f) {
        selected = order;
    } else if (angles == nullptr) {
        selected = axisAlignedKeep(
            max_detections, order, [&](int row_start) -> const BoxCornerEnc& { return boxes[layout.boxOf(best(row_start))]; },
            iou_threshold);
    } else {
        // Rotated boxes: probabilistic IoU, per class unless agnostic; equal to the threshold suppresses.
        const auto suppresses = [&](int kept, int later) {
            const size_t box_a = layout.boxOf(best(kept));
            const size_t box_b = layout.boxOf(best(later));
            const int class_a = agnostic ? 0 : layout.classOf(best(kept));
            const int class_b = agnostic ? 0 : layout.classOf(best(later));
            return IOUProbCompute(boxes[box_a], angles[box_a], class_a, boxes[box_b], angles[box_b], class_b) >=
                   iou_threshold;
        };
        selected = NonMaxSuppressionDo(max_detections, order, suppresses);
    }

    std::vector<int> flat_indices;
    flat_indices.reserve(selected.size() * static_cast<size_t>(k));
    for (const int row_start : selected) {
        for (int j = 0; j < k; ++j) {
            flat_indices.push_back(table[static_cast<size_t>(row_start + j)]);
        }
    }
    return selectionWrite(flat_indices, layout, boxes, scores, selected_boxes, selected_class_ids, selected_scores);
}

}  // namespace KZ
