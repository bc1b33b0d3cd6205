#pragma once
// Decoder of anchor-free YOLOv8-style detectors ("DetectionYoloV8").
//
// Two output layouts:
// - one concatenated tensor [1, 4 + C, N], channel-major: per anchor the box
//   centre x, centre y, width, height and C class probabilities;
// - split heads, one pair per stride: a box tensor [1, cells, 4 * R] holding R
//   distribution bins for each of the distances left, top, right, bottom (in
//   strides), and a class tensor [1, cells, C + A] (A extra channels take part
//   only in the candidate test), cells in row-major grid order.
// Outputs are float32 or uint8 with per-tensor quantisation; the candidate
// test runs in the tensor's own domain, so only passing cells are decoded.
//
// The static split-head steps are shared with the pose, segmentation and
// oriented-box decoders and behave the same for any arguments.

#include <cstdint>
#include <utility>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_detection.h"

namespace KZ {

class DetectionPostprocessYoloV8 : virtual public DetectionPostprocessBaseIf {
public:
    using TensorList = std::vector<const BasicTensor*>;

    // Base configuration, then OutputYoloRegMax (bin count used to recognise
    // box tensors by shape) and OutputYoloBoxScales (one factor per head).
    void configure(const ModelParamsReadAccess& params) override;

    // One tensor: the concatenated layout; more: split heads.
    void inputDataProcess(BasicTensorVector& tensors, std::vector<BoxCornerEnc>& boxes,
                          std::vector<float>& scores) override;

    // Boxes come out in model-input pixels.
    std::pair<double, double> boxScalesGet() const override { return {1.0, 1.0}; }

    // The concatenated layout. Boxes whose corners all lie in (-2, 3) are
    // taken as normalised and scaled to the model input size.
    virtual void inputDataProcessBaseline(BasicTensorVector& tensors, std::vector<BoxCornerEnc>& boxes,
                                          std::vector<float>& scores);

    // Pairs box and class tensors per head. The caller sizes both lists to the
    // head count. With input ids, ids 0 .. H-1 name the box tensors and
    // H .. 2H-1 the class tensors; without, tensors are recognised by their
    // channel count (4 * bins or num_classes + extra_channels) and ordered by
    // cell count, largest (finest grid) first.
    static void findPostprocessorInputsOrder(TensorList& input_boxes, TensorList& input_probs,
                                             const BasicTensorVector& tensors, int num_classes,
                                             const std::vector<int32_t>& input_ids, int extra_channels,
                                             int reg_max);

    // Stride and grid width of a head of the given cell count on the model
    // input; raises unless both come out positive.
    static std::pair<int, int> headGridGet(int head, uint64_t cells, int width, int height);

    // Checks one head: both tensors present, three-dimensional, as many cells
    // each, total_num_classes class channels, data for every element.
    static void validateTensors(int head, const BasicTensor* input_box, const BasicTensor* input_prob,
                                int total_num_classes);

    // Decodes the split heads into boxes (model-input pixels) and per box
    // num_classes scores, appended head by head in cell order. Returns, per
    // head, the ascending cell indices that produced a box.
    static std::vector<std::vector<uint64_t>> processTensors(std::vector<BoxCornerEnc>& boxes,
                                                             std::vector<float>& scores, TensorList input_boxes,
                                                             TensorList input_probs, float threshold, int num_classes,
                                                             int width, int height, bool sigmoid_on_cls,
                                                             int extra_channels, float grid_offset,
                                                             std::vector<float> box_scales);

    // Append num_classes scores of one cell whose class row starts at
    // cell * row_length: the value (or its sigmoid) where it reaches the
    // threshold, else 0. The quantised forms compare the raw byte with the
    // quantised threshold and dequantise as (q - zero) * scale.
    static void no_sigmoid_probs(uint64_t cell, const float* data, std::vector<float>& scores, float threshold,
                                 int row_length, int num_classes);
    static void sigmoid_probs(uint64_t cell, const float* data, std::vector<float>& scores, float threshold,
                              int row_length, int num_classes);
    static void no_sigmoid_probs_quant(uint64_t cell, const uint8_t* data, std::vector<float>& scores, double scale,
                                       double zero, uint16_t threshold, int row_length, int num_classes);
    static void sigmoid_probs_quant(uint64_t cell, const uint8_t* data, std::vector<float>& scores, double scale,
                                    double zero, uint16_t threshold, int row_length, int num_classes);

protected:
    int32_t m_reg_max = 16;
    float m_grid_offset = 0.5f;
    std::vector<float> m_box_scales;
};

}  // namespace KZ
