#pragma once
// Multi-person pose decoding from the three maps of a heat-map pose model:
// a keypoint heat map (17 logits per cell), short offsets (y then x of each
// keypoint, in grid cells) and mid offsets (forward-edge y, forward-edge x,
// backward-edge y, backward-edge x, 16 channels each, in grid cells), all
// row-major HWC on one grid of H rows and W columns.
//
// Decoding takes the strongest local maxima of the heat map as roots, grows
// a whole skeleton from each root along the edges, rescores overlapping poses
// and returns the poses sorted by score, in model-input pixels.

#include <cstdint>
#include <vector>

#include "Utilities/kz_tensor_structs.h"

namespace pose {

constexpr int kNumKeypoints = 17;
constexpr int kNumEdges = 16;

// Grid cells while decoding; model-input pixels once acquireAllPoses returns.
struct Point {
    float y = 0.0f;
    float x = 0.0f;
};

struct Keypoint {
    Point point;
    int32_t id = 0;
    float score = 0.0f;
};

struct Pose {
    std::vector<Point> keypoints = std::vector<Point>(kNumKeypoints);
    std::vector<float> keypointScores = std::vector<float>(kNumKeypoints, 0.0f);
    float score = 0.0f;
};

// Per keypoint id: the keypoints one edge away and the index of that edge in
// s_EdgeList, position by position, in edge-list order.
struct AdjacencyList {
    std::vector<std::vector<int32_t>> childIds;
    std::vector<std::vector<int32_t>> edgeIds;
};

// Queue order: a before b when a scores lower, so the top scores highest.
struct KeypointComparator {
    bool operator()(const Keypoint& a, const Keypoint& b) const { return a.score < b.score; }
};

// A binary max-heap of candidates with fixed tie behaviour: push sifts up
// while the parent scores lower; pop moves the last element to the top and
// sifts it down towards the higher-scoring child (the left one on a tie)
// while that child scores higher.
class KeypointQueue {
public:
    bool empty() const { return m_heap.empty(); }
    size_t size() const { return m_heap.size(); }
    const Keypoint& top() const { return m_heap.front(); }
    void push(const Keypoint& keypoint);
    void pop();

private:
    std::vector<Keypoint> m_heap;
};

extern const char* const s_KeypointNames[kNumKeypoints];

struct Edge {
    int32_t parent;
    int32_t child;
};
// Forward edges 0-15, then the same pairs reversed as edges 16-31.
extern const Edge s_EdgeList[2 * kNumEdges];

AdjacencyList adjacencyListBuild();

// One float per tensor element, times factor. Float32, uint8 (one
// per-tensor quantisation entry) and int32 tensors only; others are refused.
std::vector<float> tensorDequantize(const KZ::BasicTensor& tensor, float factor);

// Bilinear samples of the given channels at (y, x) in grid cells; positions
// outside the grid read the border.
std::vector<float> tensorSampleAtMultipleChannels(const std::vector<float>& map, int H, int W, int C, float y, float x,
                                                  const std::vector<int>& channels);

// Local maxima (within the radius, ties included) of the heat map scoring
// at least scoreThreshold (a logit), placed by their short offsets.
KeypointQueue BuildKeypointWithScoreQueue(const std::vector<float>& heatmap, const std::vector<float>& shortOffsets,
                                          int H, int W, int numKeypoints, float scoreThreshold, int localMaximumRadius);

float ComputeSquaredDistance(const Point& a, const Point& b);

// The target keypoint's position: the edge's mid offset from the source,
// then refinementSteps short-offset corrections, clamped to the grid.
Point displacedPositionFind(const std::vector<float>& midOffsets, const std::vector<float>& shortOffsets, int H, int W,
                            int numKeypoints, int numEdges, const Point& source, int edgeChannel, int targetId,
                            int refinementSteps);

// Fills all keypoints of one pose by walking the skeleton from the root.
void BacktrackDecodePose(const std::vector<float>& heatmap, const std::vector<float>& midOffsets,
                         const std::vector<float>& shortOffsets, int H, int W, int numKeypoints, int numEdges,
                         const Keypoint& root, const AdjacencyList& adjacency, int refinementSteps, Pose& out);

// Rescores each pose by the mean over all keypoints of the scores of its
// keypoints that no earlier pose has within the squared radius.
void PerformSoftKeypointNMS(int numKeypoints, float squaredRadius, std::vector<Pose>& poses);

// Replaces poses by the decoded poses, highest score first, in model-input
// pixels. Thresholds are probabilities; nmsRadius is in grid cells. Refuses
// maps shorter than H x W x their channel count, a negative grid size or
// maxDetections.
void acquireAllPoses(const std::vector<float>& heatmap, const std::vector<float>& midOffsets,
                     const std::vector<float>& shortOffsets, int H, int W, int maxDetections, float scoreThreshold,
                     float nmsRadius, int stride, int refinementSteps, float poseThreshold, std::vector<Pose>& poses);

}  // namespace pose
