// Multi-person pose decoding from heat and offset maps.

#include "Core/PrePostProcessors/kz_postprocess_pose_detection_decoder.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "Utilities/kz_assert.h"

namespace pose {

// Decodes the poses of several people from a heat map, short offsets and mid offsets on a common
// grid. Local maxima of the heat map enter a priority queue as roots, and from each root the
// skeleton is walked link by link, with mid offsets leading to the next keypoint and short offsets
// refining its position. acquireAllPoses drives this, skips roots close to a pose already kept,
// then rescores, sorts and trims the list. Positions stay in grid cells until its last step, and
// heat map values stay logits until a pose is fully decoded.
const char* const s_KeypointNames[kNumKeypoints] = {
    "Nose",         "LeftEye",       "RightEye",  "LeftEar",    "RightEar",   "LeftShoulder",
    "RightShoulder", "LeftElbow",    "RightElbow", "LeftWrist", "RightWrist", "LeftHip",
    "RightHip",     "LeftKnee",      "RightKnee", "LeftAnkle",  "RightAnkle",
};

// The second 16 entries are the first 16 reversed, in the same order, so entry i + 16 undoes entry
// i: 0 is {0, 1} and 16 is {1, 0}. The choice of mid offset channels in BacktrackDecodePose
// depends on this layout.
const Edge s_EdgeList[2 * kNumEdges] = {
    {0, 1},  {1, 3},  {0, 2},   {2, 4},   {0, 5},  {5, 7},  {7, 9},   {5, 11},  {11, 13}, {13, 15}, {0, 6},
    {6, 8},  {8, 10}, {6, 12},  {12, 14}, {14, 16}, {1, 0},  {3, 1},   {2, 0},   {4, 2},   {5, 0},   {7, 5},
    {9, 7},  {11, 5}, {13, 11}, {15, 13}, {6, 0},  {8, 6},  {10, 8},  {12, 6},  {14, 12}, {16, 14},
};

namespace {

// A coordinate clamped to [0, limit]; NaN lands on 0 so that it never
// becomes a cell index.
float clampToGrid(float value, int limit)
{
    if (!(value >= 0.0f)) {
        return 0.0f;
    }
    const float upper = static_cast<float>(limit);
    return value > upper ? upper : value;
}

// Interpolation rows (or columns) of a coordinate: both the border when it
// lies outside [0, size - 1] (or is NaN), else its floor and ceiling.
struct Span {
    int low;
    int high;
    float fraction;
};

// For size 5, the value 2.25 gives rows 2 and 3 with fraction 0.25, and 4.5 gives row 4 twice.
// When both rows are the same, the two weights add up to 1, so a finite fraction outside the grid
// does no harm. A whole number has equal floor and ceiling and fraction 0.
Span spanOf(float value, int size)
{
    const int last = size - 1;
    if (value > static_cast<float>(last)) {
        return {last, last, value - static_cast<float>(last)};
    }
    if (!(value >= 0.0f)) {
        return {0, 0, value};
    }
    const float low = std::floor(value);
    return {static_cast<int>(low), static_cast<int>(std::ceil(value)), value - low};
}

// H x W x channels, refusing a negative grid and a product beyond size_t.
size_t mapSize(int H, int W, int channels)
{
    // Must come before the casts below, which would turn a negative extent into a huge unsigned
    // one.
    if (H < 0 || W < 0) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCORRECT_VALUE,
                     "Pose decoder: grid of " + std::to_string(H) + " x " + std::to_string(W) + " cells is negative");
    }
    size_t cells = 0;
    size_t values = 0;
    if (__builtin_mul_overflow(static_cast<size_t>(H), static_cast<size_t>(W), &cells) ||
        __builtin_mul_overflow(cells, static_cast<size_t>(channels), &values)) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCORRECT_VALUE,
                     "Pose decoder: grid of " + std::to_string(H) + " x " + std::to_string(W) + " cells is too large");
    }
    return values;
}

void mapSizeCheck(const std::vector<float>& map, const char* name, int H, int W, int channels)
{
    // Sets a lower bound only, so a map with surplus values passes. The loops of the decoder index
    // the vectors without further checks and rely on this.
    const size_t needed = mapSize(H, W, channels);
    if (map.size() < needed) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCONSISTENT_DATA,
                     std::string("Pose decoder: the ") + name + " holds " + std::to_string(map.size()) +
                         " values, fewer than the " + std::to_string(H) + " x " + std::to_string(W) + " x " +
                         std::to_string(channels) + " its grid needs");
    }
}

template <typename T>
std::vector<float> scaledCopy(const T* data, uint64_t count, float multiplier, float zero)
{
    std::vector<float> values(count);
    for (uint64_t i = 0; i < count; ++i) {
        // The zero point is removed before scaling: an entry of 130 with zero point 128 and
        // multiplier 0.5 becomes 1.0.
        values[i] = (static_cast<float>(data[i]) - zero) * multiplier;
    }
    return values;
}

float logistic(float value)
{
    // Maps 0 to 0.5. For a very negative value the exponential becomes infinite and the result is
    // 0, not NaN.
    return static_cast<float>(1.0 / (1.0 + static_cast<double>(std::exp(-value))));
}

float meanScore(const std::vector<float>& scores)
{
    double sum = 0.0;
    for (const float score : scores) {
        sum += score;
    }
    // The number of scores is the divisor, so the list must not be empty.
    return static_cast<float>(sum / static_cast<double>(scores.size()));
}

void sortByScore(std::vector<Pose>& poses)
{
    // The stable sort keeps poses of equal score in their previous order. That matters because
    // PerformSoftKeypointNMS favours the earlier pose.
    std::stable_sort(poses.begin(), poses.end(), [](const Pose& a, const Pose& b) { return a.score > b.score; });
}

}  // namespace

void KeypointQueue::push(const Keypoint& keypoint)
{
    // The heap lies in a plain vector: the children of slot i are slots 2i + 1 and 2i + 2, so slot
    // 4 has parent 1. The new entry climbs while the comparator ranks its parent below it, and
    // stops at a tie.
    m_heap.push_back(keypoint);
    size_t child = m_heap.size() - 1;
    while (child > 0) {
        const size_t parent = (child - 1) / 2;
        if (!KeypointComparator()(m_heap[parent], m_heap[child])) {
            break;
        }
        std::swap(m_heap[parent], m_heap[child]);
        child = parent;
    }
}

void KeypointQueue::pop()
{
    // The queue must not be empty; callers test that first. The last entry replaces the front and
    // sinks, swapping with the higher-ranked child so that the heap order holds on both sides.
    // With a single entry the vector becomes empty and the loop ends at once.
    m_heap.front() = m_heap.back();
    m_heap.pop_back();
    const size_t count = m_heap.size();
    size_t parent = 0;
    while (true) {
        const size_t left = 2 * parent + 1;
        if (left >= count) {
            break;
        }
        size_t larger = left;
        if (left + 1 < count && KeypointComparator()(m_heap[left], m_heap[left + 1])) {
            larger = left + 1;
        }
        if (!KeypointComparator()(m_heap[parent], m_heap[larger])) {
            break;
        }
        std::swap(m_heap[parent], m_heap[larger]);
        parent = larger;
    }
}

AdjacencyList adjacencyListBuild()
{
    AdjacencyList adjacency;
    adjacency.childIds.resize(kNumKeypoints);
    adjacency.edgeIds.resize(kNumKeypoints);
    for (int32_t i = 0; i < 2 * kNumEdges; ++i) {
        // The two lists run in parallel: position i in one belongs to position i in the other.
        // Keypoint 5 gets the children 7, 11 and 0 with the edges 5, 7 and 20.
        adjacency.childIds[s_EdgeList[i].parent].push_back(s_EdgeList[i].child);
        adjacency.edgeIds[s_EdgeList[i].parent].push_back(i);
    }
    return adjacency;
}

std::vector<float> tensorDequantize(const KZ::BasicTensor& tensor, float factor)
{
    const KZType type = tensor.dataTypeGet();
    const uint64_t count = tensor.m_linear_size;
    // A tensor of zero elements may have no data; it yields an empty vector.
    if (count > 0 && tensor.m_data == nullptr) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCONSISTENT_DATA,
                     "Pose decoder: tensor '" + tensor.m_name + "' (id " + std::to_string(tensor.m_id) +
                         ") has no data");
    }
    switch (type) {
    case KZ_UINT8: {
        const auto& entries = tensor.m_quant_params.m_scales;
        KZ_ASSERT_IMPL(2, KZ_RAISE_HANDLER,
                       ::KZ::AssertCheckResult<2>::CompareHelperEQ(entries.size(), size_t{1},
                                                                  "quant_params.quant_params().size()", "1"))
            << "quant_params.quant_params().size() is the quantization vector size. Per axis quantization is not supported";
        tensor.quantScalesCheck("Pose decoder: ");
        // Scale and factor are merged in double and rounded once. Scale 0.25 with factor 1/16
        // gives 0.015625, so an entry 10 above the zero point becomes 0.15625.
        const float multiplier = static_cast<float>(entries[0].m_scale * static_cast<double>(factor));
        return scaledCopy(tensor.data<uint8_t>(), count, multiplier, static_cast<float>(entries[0].m_zero));
    }
    // Integer and float tensors are only multiplied by the factor; their quantization parameters
    // are not consulted.
    case KZ_INT32:
        return scaledCopy(tensor.data<int32_t>(), count, factor, 0.0f);
    case KZ_FLT:
        return scaledCopy(tensor.data<float>(), count, factor, 0.0f);
    default:
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_NOT_SUPPORTED,
                     "Pose decoder: tensor '" + tensor.m_name + "' (id " + std::to_string(tensor.m_id) +
                         ") has element type " + KZ::Type2String(type) + "; only KZ_FLT, KZ_UINT8 and KZ_INT32 are supported");
    }
}

std::vector<float> tensorSampleAtMultipleChannels(const std::vector<float>& map, int H, int W, int C, float y, float x,
                                                  const std::vector<int>& channels)
{
    // Every read below stays within the map: a non-empty grid the map covers, channels inside C.
    if (H <= 0 || W <= 0 || C <= 0 || map.size() < mapSize(H, W, C) ||
        std::any_of(channels.begin(), channels.end(), [C](int channel) { return channel < 0 || channel >= C; })) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCORRECT_API_USAGE,
                     "Pose decoder: sampling a map of " + std::to_string(map.size()) + " values as " +
                         std::to_string(H) + " x " + std::to_string(W) + " x " + std::to_string(C) +
                         " outside its grid or channels");
    }
    const Span rows = spanOf(y, H);
    const Span columns = spanOf(x, W);
    const auto at = [&](int row, int column, int channel) {
        // Channels are interleaved, all channels of one cell lying together. The casts come before
        // the products, so large grids do not overflow int.
        return map[(static_cast<size_t>(row) * static_cast<size_t>(W) + static_cast<size_t>(column)) *
                       static_cast<size_t>(C) +
                   static_cast<size_t>(channel)];
    };
    const float fy = rows.fraction;
    const float fx = columns.fraction;
    std::vector<float> values;
    values.reserve(channels.size());
    for (const int channel : channels) {
        const float tl = at(rows.low, columns.low, channel);
        const float tr = at(rows.low, columns.high, channel);
        const float bl = at(rows.high, columns.low, channel);
        const float br = at(rows.high, columns.high, channel);
        // Mixes the columns first, then the rows. On a large enough grid, y = 1.25 and x = 2.5
        // weigh the two cells of row 1 with 0.375 each and the two of row 2 with 0.125 each.
        values.push_back((tl * (1.0f - fx) + tr * fx) * (1.0f - fy) + (bl * (1.0f - fx) + br * fx) * fy);
    }
    return values;
}

// Collects the cells whose score reaches the threshold and is not exceeded by a neighbour in the
// same channel. Scores and threshold are both logits here. The maps are indexed directly, so their
// sizes must have been checked, as acquireAllPoses does.
KeypointQueue BuildKeypointWithScoreQueue(const std::vector<float>& heatmap, const std::vector<float>& shortOffsets,
                                          int H, int W, int numKeypoints, float scoreThreshold, int localMaximumRadius)
{
    const auto score_at = [&](int row, int column, int k) {
        return heatmap[(static_cast<size_t>(row) * static_cast<size_t>(W) + static_cast<size_t>(column)) *
                           static_cast<size_t>(numKeypoints) +
                       static_cast<size_t>(k)];
    };
    KeypointQueue queue;
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
            for (int k = 0; k < numKeypoints; ++k) {
                const float score = score_at(r, c, k);
                // Written as a negation so that a NaN score is skipped as well.
                if (!(score >= scoreThreshold)) {
                    continue;
                }
                bool maximum = true;
                // The window is cut off at the grid's edges: radius 1 covers 3 x 3 cells inside
                // the grid and 2 x 2 in a corner.
                const int row_end = std::min(H - 1, r + localMaximumRadius);
                const int column_end = std::min(W - 1, c + localMaximumRadius);
                for (int rr = std::max(0, r - localMaximumRadius); maximum && rr <= row_end; ++rr) {
                    for (int cc = std::max(0, c - localMaximumRadius); cc <= column_end; ++cc) {
                        // Only a strictly larger neighbour disqualifies the cell, so neighbours
                        // with equal scores all stay candidates. The distance test in
                        // acquireAllPoses can drop the surplus ones.
                        if (score_at(rr, cc, k) > score) {
                            maximum = false;
                            break;
                        }
                    }
                }
                if (!maximum) {
                    continue;
                }
                // The y offsets of all keypoints come first and the x offsets follow: keypoint 5
                // uses channels 5 and 22 of 34.
                const size_t offset =
                    (static_cast<size_t>(r) * static_cast<size_t>(W) + static_cast<size_t>(c)) * 2 *
                        static_cast<size_t>(numKeypoints) +
                    static_cast<size_t>(k);
                const float y = clampToGrid(static_cast<float>(r) + shortOffsets[offset], H - 1);
                const float x =
                    clampToGrid(static_cast<float>(c) + shortOffsets[offset + static_cast<size_t>(numKeypoints)], W - 1);
                // The queued score is that of the cell itself. BacktrackDecodePose samples the
                // heat map again at the shifted position.
                queue.push(Keypoint{Point{y, x}, k, score});
            }
        }
    }
    return queue;
}

float ComputeSquaredDistance(const Point& a, const Point& b)
{
    const float dy = b.y - a.y;
    const float dx = b.x - a.x;
    return dy * dy + dx * dx;
}

// Jumps from the source by the mid offset of the edge, then corrects the landing point with the
// target's short offsets, sampled anew at each reached position. With zero refinement steps the
// jump alone is the result.
Point displacedPositionFind(const std::vector<float>& midOffsets, const std::vector<float>& shortOffsets, int H, int W,
                            int numKeypoints, int numEdges, const Point& source, int edgeChannel, int targetId,
                            int refinementSteps)
{
    const std::vector<float> offsets = tensorSampleAtMultipleChannels(
        midOffsets, H, W, 4 * numEdges, source.y, source.x, {edgeChannel, edgeChannel + numEdges});
    KZ_ASSERT_EQ(offsets.size(), 2u);
    // Clamping after each move keeps the next sample inside the grid and turns NaN into 0.
    Point point{clampToGrid(source.y + offsets[0], H - 1), clampToGrid(source.x + offsets[1], W - 1)};
    for (int step = 0; step < refinementSteps; ++step) {
        const std::vector<float> correction = tensorSampleAtMultipleChannels(
            shortOffsets, H, W, 2 * numKeypoints, point.y, point.x, {targetId, numKeypoints + targetId});
        point = Point{clampToGrid(point.y + correction[0], H - 1), clampToGrid(point.x + correction[1], W - 1)};
    }
    return point;
}

// Walks outward from the root, highest queued score first. The 16 links join the 17 keypoints into
// a tree, so each root reaches every keypoint and fills the whole pose. Scores written to out are
// still logits.
void BacktrackDecodePose(const std::vector<float>& heatmap, const std::vector<float>& midOffsets,
                         const std::vector<float>& shortOffsets, int H, int W, int numKeypoints, int numEdges,
                         const Keypoint& root, const AdjacencyList& adjacency, int refinementSteps, Pose& out)
{
    const std::vector<float> root_score =
        tensorSampleAtMultipleChannels(heatmap, H, W, numKeypoints, root.point.y, root.point.x, {root.id});
    KZ_ASSERT_EQ(root_score.size(), 1u);
    KeypointQueue queue;
    queue.push(Keypoint{root.point, root.id, root_score[0]});
    std::vector<bool> decoded(static_cast<size_t>(numKeypoints), false);
    while (!queue.empty()) {
        // Copied out before pop, which overwrites the front slot of the heap.
        const Keypoint current = queue.top();
        queue.pop();
        if (decoded[static_cast<size_t>(current.id)]) {
            continue;
        }
        out.keypoints[static_cast<size_t>(current.id)] = current.point;
        out.keypointScores[static_cast<size_t>(current.id)] = current.score;
        decoded[static_cast<size_t>(current.id)] = true;
        const std::vector<int32_t>& children = adjacency.childIds[static_cast<size_t>(current.id)];
        const std::vector<int32_t>& edges = adjacency.edgeIds[static_cast<size_t>(current.id)];
        for (size_t i = 0; i < children.size(); ++i) {
            const int32_t child = children[i];
            // Links exist in both directions, so this stops the walk from returning to the
            // keypoint it came from.
            if (decoded[static_cast<size_t>(child)]) {
                continue;
            }
            const int32_t edge = edges[i];
            // The 64 channels hold y then x for the forward edges, then y then x for the reversed
            // ones, 16 each. Edge 5 (5 to 7) uses channels 5 and 21; its reverse, edge 21, uses 37
            // and 53.
            const int edge_channel = edge < numEdges ? edge : edge + numEdges;
            const Point point = displacedPositionFind(midOffsets, shortOffsets, H, W, numKeypoints, numEdges,
                                                      current.point, edge_channel, child, refinementSteps);
            const std::vector<float> child_score =
                tensorSampleAtMultipleChannels(heatmap, H, W, numKeypoints, point.y, point.x, {child});
            KZ_ASSERT_EQ(child_score.size(), 1u);
            queue.push(Keypoint{point, child, child_score[0]});
        }
    }
}

// Expects the poses sorted by falling score, since a pose only yields to those before it. A
// keypoint lying within the radius of the same keypoint of an earlier pose no longer counts
// towards the score, though it stays in the pose with its own score.
void PerformSoftKeypointNMS(int numKeypoints, float squaredRadius, std::vector<Pose>& poses)
{
    for (size_t i = 0; i < poses.size(); ++i) {
        float sum = 0.0f;
        for (int k = 0; k < numKeypoints; ++k) {
            const size_t key = static_cast<size_t>(k);
            bool suppressed = false;
            for (size_t j = 0; j < i && !suppressed; ++j) {
                suppressed = ComputeSquaredDistance(poses[i].keypoints[key], poses[j].keypoints[key]) <= squaredRadius;
            }
            if (!suppressed) {
                sum += poses[i].keypointScores[key];
            }
        }
        // The divisor stays the full keypoint count, so overlap lowers the score: 17 keypoints of
        // 0.9 with 8 suppressed give 8.1 / 17, about 0.476.
        poses[i].score = sum / static_cast<float>(numKeypoints);
    }
}

void acquireAllPoses(const std::vector<float>& heatmap, const std::vector<float>& midOffsets,
                     const std::vector<float>& shortOffsets, int H, int W, int maxDetections, float scoreThreshold,
                     float nmsRadius, int stride, int refinementSteps, float poseThreshold, std::vector<Pose>& poses)
{
    // Refused because the cast to size_t in the loop below would make a negative limit enormous. A
    // limit of 0 simply gives no poses.
    if (maxDetections < 0) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCORRECT_VALUE,
                     "Pose decoder: MaxDetections must not be negative, but is " + std::to_string(maxDetections));
    }
    mapSizeCheck(heatmap, "heat map", H, W, kNumKeypoints);
    mapSizeCheck(shortOffsets, "short offsets map", H, W, 2 * kNumKeypoints);
    mapSizeCheck(midOffsets, "mid offsets map", H, W, 4 * kNumEdges);

    poses.clear();
    const AdjacencyList adjacency = adjacencyListBuild();
    // The inverse of logistic, so that cells can be compared without converting the whole heat
    // map: 0.3 becomes about -0.847. The small addend keeps a threshold of 0 from dividing by zero
    // and gives about -13.8. A threshold of 1 results in NaN, which no cell reaches.
    const float threshold_logit =
        static_cast<float>(-std::log(1.0 / (static_cast<double>(scoreThreshold) + 1e-6) - 1.0));
    KeypointQueue roots = BuildKeypointWithScoreQueue(heatmap, shortOffsets, H, W, kNumKeypoints, threshold_logit, 1);
    const float squared_radius = nmsRadius * nmsRadius;

    // Poses are appended as they pass, rather than into maxDetections slots
    // made up front, so that a huge limit allocates nothing.
    while (poses.size() < static_cast<size_t>(maxDetections) && !roots.empty()) {
        const Keypoint root = roots.top();
        roots.pop();
        const size_t id = static_cast<size_t>(root.id);
        // One person usually produces a root for several keypoints. A root is dropped when a kept
        // pose already has the same keypoint within the radius: with radius 0.625, a distance of
        // 0.3 and 0.4 cells gives 0.25 against 0.390625.
        const bool near_kept = std::any_of(poses.begin(), poses.end(), [&](const Pose& kept) {
            return ComputeSquaredDistance(kept.keypoints[id], root.point) <= squared_radius;
        });
        if (near_kept) {
            continue;
        }
        Pose decoded;
        BacktrackDecodePose(heatmap, midOffsets, shortOffsets, H, W, kNumKeypoints, kNumEdges, root, adjacency,
                            refinementSteps, decoded);
        for (float& score : decoded.keypointScores) {
            score = logistic(score);
        }
        decoded.score = meanScore(decoded.keypointScores);
        // Compares the plain mean, before any suppression. A rejected pose takes up no place under
        // the limit and does not block later roots.
        if (decoded.score >= poseThreshold) {
            poses.push_back(std::move(decoded));
        }
    }

    // Roots were taken by keypoint score, not by pose score, so the poses need sorting before the
    // suppression.
    sortByScore(poses);
    PerformSoftKeypointNMS(kNumKeypoints, squared_radius, poses);
    // Suppression changes the scores. The cut below removes everything from the first low score
    // onwards, which is only right in falling order.
    sortByScore(poses);
    const auto cut = std::find_if(poses.begin(), poses.end(), [&](const Pose& p) { return p.score <= scoreThreshold; });
    poses.erase(cut, poses.end());

    // Comes last because the suppression radius is in cells. At stride 16, 2.5 cells become 40
    // pixels.
    const float scale = static_cast<float>(stride);
    for (Pose& p : poses) {
        for (Point& point : p.keypoints) {
            point.y *= scale;
            point.x *= scale;
        }
    }
}

}  // namespace pose
