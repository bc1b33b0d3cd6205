#pragma once
// YOLOv8 instance segmentation ("SegmentationYoloV8").
//
// The model has ten outputs, each brought to [1, N, L]: per head (three)
// a box-distribution output (L = 4 * OutputYoloRegMax), a class output
// (L = OutputNumClasses) and a mask-coefficient output (L = 32, one row per
// anchor), and one prototype output (L = C = 32, N = P = the pixels of the
// mh x mw prototype grid, row-major). Float32 or uint8 with a per-tensor
// (scale, zero point) pair.
//
// The heads are decoded and suppressed as by the YOLOv8 detector. Each kept
// detection's mask is sigmoid(prototypes . coefficients) on the grid, computed
// only in the box region widened by one cell, bilinearly up-sampled to the box
// (corners rounded up), thresholded above 0.5 and run-length encoded:
//   [{"bbox": [x1, y1, x2, y2], "category_id": id, "label": text, "score": s,
//     "mask": {"data": Base64, "height": h, "width": w, "x_min": x, "y_min": y}}, ...]
// "data" holds the run values, then the run lengths, as little-endian
// uint32, of the box-sized mask scanned row-major; an empty mask (zero width
// or height) has the empty text.
//
// One object decodes one frame at a time: forward rewrites the members.

#include <cstdint>
#include <utility>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_detection_yolov8.h"

namespace KZ {

class SegmentationPostprocessYoloV8 : public DetectionPostprocessYoloV8 {
public:
    ~SegmentationPostprocessYoloV8() override;

    // Reshapes every tensor of rank 2 or more to three dimensions (no layout
    // conversion), decodes, suppresses and builds the detections with masks.
    // No candidate gives an empty array without suppression.
    json forward(BasicTensorVector& tensors) override;

    // Finds and checks the ten outputs, decodes the candidates and fills the
    // per-frame coefficient rows and prototypes. Float32 prototypes are
    // borrowed from the tensors: processMasks may use them only while those
    // live (forward lets go of them when it returns).
    using DetectionPostprocessYoloV8::inputDataProcess;
    void inputDataProcess(BasicTensorVector& tensors);

    // The coefficient outputs of heads 0, 1, 2 (mask_inputs comes in with
    // three entries) and the prototype output: by id from PostProcessorInputs
    // entries 7 to 10, or else by shape, the outputs of last dimension 32
    // ordered by row count, the largest being the prototypes.
    void findPostprocessorMasksAndProtoInputs(const BasicTensorVector& tensors, TensorList& mask_inputs,
                                              const BasicTensor*& proto_input) const;

    // Rows mh and columns mw of a grid of the given pixel count with the
    // model input's aspect ratio; raises unless both are positive.
    std::pair<int32_t, int32_t> prototypeGridGet(uint64_t pixels) const;

    // One mask object per coefficient row, for the kept box of the same index.
    void processMasks(const std::vector<std::vector<float>>& coefficient_rows, const std::vector<BoxCornerEnc>& boxes,
                      std::vector<json>& masks);

    // Up-samples the grid_height x grid_width probabilities to the mask box
    // (whole model-input pixels within the input) as a box-sized row-major
    // mask of 0 and 1 bytes.
    void bilinearInterpolateMask(const std::vector<float>& probabilities, const int32_t& grid_height,
                                 const int32_t& grid_width, const BoxCornerEnc& mask_box,
                                 std::vector<uint8_t>& mask) const;

    // The mask object of a box-sized binary mask; the mask box holds whole numbers.
    static json rle(const std::vector<uint8_t>& mask, const BoxCornerEnc& mask_box);

    // The detections of the kept boxes, class ids, scores and mask objects.
    using DetectionPostprocessYoloV8::resultsPrepare;
    json resultsPrepare(const std::vector<BoxCornerEnc>& boxes, const std::vector<int>& class_ids,
                        const std::vector<float>& scores, const std::vector<json>& masks);

private:
    // Checks the coefficient and prototype outputs before any of them is read.
    void maskInputsCheck(const TensorList& mask_inputs, const BasicTensor& proto_input) const;

    // Copies (or dequantises) the coefficient rows of every candidate, head by head.
    void coefficientsGather(const TensorList& mask_inputs, const TensorList& box_inputs,
                            const std::vector<std::vector<uint64_t>>& cells_per_head);

    // Skips the candidates whose mask coefficients hold a NaN or an
    // infinity, with their boxes and scores: their masks would be empty or whole.
    void coefficientsFiniteKeep();

    // Borrows float32 prototypes or dequantises uint8 ones.
    void prototypesTake(const BasicTensor& proto_input);

    // Candidate-major, m_coefficient_count values per candidate of the frame.
    std::vector<float> m_mask_coefficients;
    int32_t m_coefficient_count = 0;
    // Points into the caller's prototype output during forward; null when dequantised.
    const float* m_prototypes_borrowed = nullptr;
    std::vector<float> m_prototypes_dequantised;
    // [1, P, C] of the prototype output.
    BasicTensor::shape_t m_prototype_shape;
};

}  // namespace KZ
