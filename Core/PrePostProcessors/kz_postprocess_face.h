#pragma once
// Face detection ("FaceDetection"): decodes an anchor-based single-class face
// detector with six keypoints per face.
//
// Outputs: a score tensor with one score per anchor (last dimension 1) and a
// box tensor [1, A, R], R >= 16, whose row a holds dx, dy, w, h and six
// keypoint offsets (kx, ky) relative to anchor a, in model-input pixels.
// Both are float32 or uint8 (dequantised in place). The anchors are laid out
// once from the model input size, in two layers of strides 8 and 16.

#include <cstdint>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_base.h"

namespace KZ {

class FacePostprocess : public Postprocess {
public:
    template <typename T>
    struct image_point {
        T x;
        T y;
    };

    // Centre x, centre y, width, height.
    struct BoundingBox {
        float cx;
        float cy;
        float w;
        float h;
    };

    struct NMS_Object {
        BoundingBox box;
        double score;
        std::vector<image_point<float>> landmarks;  // six
    };

    // The base configuration, then the anchors of the model input size.
    void configure(const ModelParamsReadAccess& params) override;

    // Faces whose score exceeds OutputConfThreshold, from the highest score
    // down, thinned by NonMaxSuppression when OutputNMSThreshold > 0; a face
    // whose score, box or keypoint values hold a NaN or an infinity is skipped:
    // [{"bbox": [x1, y1, x2, y2] (truncated towards zero, not clamped),
    //   "category_id": 0, "label": "face",
    //   "landmarks": [{"landmark": [x, y]} x 6], "score"}, ...].
    // With PostProcessorInputs, its two ids name the box and the score
    // tensor; without, the score tensor is the last with last dimension 1 and
    // the box tensor the last other one. uint8 outputs are dequantised and,
    // with OutputSoftmaxEn, the finite scores replaced by their softmax, in place.
    json forward(BasicTensorVector& tensors) override;

    // Appends the anchor centres of a width x height input: per layer (stride
    // 8 with 2 anchors per cell, then stride 16 with 6), cells row by row.
    void calculate_anchors(uint64_t width, uint64_t height);

    const std::vector<image_point<float>>& anchorsGet() const { return m_anchors; }

    // Overlap length of two segments given by centre and size.
    static float Intersection_1D(float centre1, float size1, float centre2, float size2);

    static double IOU(const BoundingBox& a, const BoundingBox& b);

    // The first kept face that overlaps the candidate by more than the
    // threshold is replaced by it when the candidate scores strictly higher;
    // a candidate that overlaps none is appended.
    static void NonMaxSuppression(std::vector<NMS_Object>& kept, NMS_Object& candidate, double iou_threshold);

private:
    struct OutputIndices {
        size_t boxes;
        size_t scores;
    };

    // Positions of the box and the score tensor in the list; raises when either is missing.
    OutputIndices outputsFind(const BasicTensorVector& tensors) const;

    std::vector<image_point<float>> m_anchors;
};

}  // namespace KZ
