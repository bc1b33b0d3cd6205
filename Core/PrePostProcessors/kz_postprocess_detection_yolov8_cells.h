#pragma once
// Per-cell steps of split-head YOLOv8-style decoding, shared by the decoders
// that read box and class tensors head by head (plain and oriented boxes).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8.h"

namespace KZ {
namespace yolov8_cells {

// What every head must share with the first box tensor before decoding: the
// channel count (at least 4) and the element type of every box and class tensor.
void headsConsistencyCheck(const DetectionPostprocessYoloV8::TensorList& input_boxes,
                           const DetectionPostprocessYoloV8::TensorList& input_probs);

// What the heads' decoding needs to know before it starts: the bins per box
// side, whether the tensors are bytes, and the class threshold in the domain
// of the class values (their logit when no sigmoid was applied).
struct HeadsDecoding {
    int bins;
    bool quantised;
    float threshold;
};
// Checks the heads (see headsConsistencyCheck); raises for a box tensor type
// that is neither float32 nor uint8.
HeadsDecoding headsDecodingPrepare(const DetectionPostprocessYoloV8::TensorList& input_boxes,
                                   const DetectionPostprocessYoloV8::TensorList& input_probs, float threshold,
                                   bool sigmoid_on_cls);

// The per-tensor scale and zero point of a quantised head tensor.
std::pair<double, double> headQuantisation(int head, bool box, const BasicTensor& tensor);

// Stride and grid width of a head of `cells` cells; raises unless both come out positive.
std::pair<int, int> headGrid(int head, uint64_t cells, int width, int height);

// The threshold in the quantised domain: bytes at or above it pass; 256 lets none pass.
inline uint16_t quantisedThreshold(float threshold, double scale, double zero)
{
    const double value = static_cast<double>(threshold) / scale + zero;
    if (std::isnan(value) || value >= 256.0) {
        return 256;
    }
    return value > 0.0 ? static_cast<uint16_t>(value) : 0;
}

// Element access of one tensor type, dequantising bytes.
struct FloatValues {
    const float* data;
    float operator()(uint64_t index) const { return data[index]; }
};
struct ByteValues {
    const uint8_t* data;
    double scale;
    double zero;
    float operator()(uint64_t index) const { return static_cast<float>((data[index] - zero) * scale); }
};

// True when none of the `count` values from `first` is a NaN or an infinity.
template <typename Values>
bool valuesFinite(const Values& values, uint64_t first, uint64_t count)
{
    for (uint64_t i = first; i < first + count; ++i) {
        if (!std::isfinite(values(i))) {
            return false;
        }
    }
    return true;
}

// Distance of one side: the scaled value clamped at 0 (one bin), or the
// expectation of the softmax over the side's bins.
template <typename Values>
float sideDistance(const Values& values, uint64_t first, int bins, float box_scale)
{
    if (bins == 1) {
        return std::max(box_scale * values(first), 0.0f);
    }
    float max_value = box_scale * values(first);
    for (int j = 1; j < bins; ++j) {
        max_value = std::max(max_value, box_scale * values(first + static_cast<uint64_t>(j)));
    }
    float weights = 0.0f;
    float weighted = 0.0f;
    for (int j = 0; j < bins; ++j) {
        const float weight = std::exp(box_scale * values(first + static_cast<uint64_t>(j)) - max_value);
        weights += weight;
        weighted += static_cast<float>(j) * weight;
    }
    return weighted / weights;
}

// Cells of a head with at least one class value at or above the threshold, ascending.
template <typename T, typename Threshold>
void candidateCellsFind(const T* classes, uint64_t cells, uint64_t row_length, Threshold threshold,
                        std::vector<uint64_t>& candidates)
{
    candidates.clear();
    for (uint64_t cell = 0; cell < cells; ++cell) {
        const T* row = classes + cell * row_length;
        for (uint64_t j = 0; j < row_length; ++j) {
            if (row[j] >= threshold) {
                candidates.push_back(cell);
                break;
            }
        }
    }
}

}  // namespace yolov8_cells
}  // namespace KZ
