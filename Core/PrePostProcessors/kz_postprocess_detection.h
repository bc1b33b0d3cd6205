#pragma once
// The common base of the object-detection post-processors. Its forward runs
// one pipeline per frame: bring the output tensors into the shape [1, M, C],
// let the concrete decoder turn them into candidate boxes with one score row
// per box, suppress overlapping candidates and build the JSON detections:
//   [{"bbox": [left, top, right, bottom], "category_id": id, "label": text, "score": s}, ...]
// with boxes in model-input pixels, clamped to the input image. A candidate
// with a non-finite value, inverted corners or a box wholly outside the image
// is skipped before suppression (PictureFrame).

#include <string>
#include <utility>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_postprocess_detection_nms.h"

namespace KZ {

struct PictureFrame;  // Core/PrePostProcessors/kz_postprocess_finite_candidates.h

class DetectionPostprocessBaseIf : public NMS, public Postprocess {
public:
    // Base configuration, then the detection parameters; rejects
    // MaxDetections below 1, a confidence threshold outside (0, 1], and, from
    // ConfigVersion 2 on, a missing PostProcessorInputs for the types that
    // cannot find their tensors by shape.
    void configure(const ModelParamsReadAccess& params) override;

    // Reshape, decode, suppress, build the result. An empty candidate set
    // gives an empty array.
    json forward(BasicTensorVector& tensors) override;

    // Decodes the frame's tensors into candidate boxes and, per box, one row
    // of m_OutputNumClasses scores (or one more with a leading background column).
    virtual void inputDataProcess(BasicTensorVector& tensors, std::vector<BoxCornerEnc>& boxes,
                                  std::vector<float>& scores) = 0;

    // (x scale, y scale) that take the decoder's box units to model-input pixels.
    virtual std::pair<double, double> boxScalesGet() const = 0;

    // The JSON detections of the selected boxes, class ids and scores.
    virtual json resultsPrepare(const std::vector<BoxCornerEnc>& boxes, const std::vector<int>& class_ids,
                                const std::vector<float>& scores);

    // Transposes "NCHW" outputs to NHWC, then gives every tensor of rank 2 or
    // more the shape [1, M, C] (C = last dimension) without moving its data.
    virtual void reshapeTensors(BasicTensorVector& tensors);

    // Raises unless there are exactly expected_count tensors and, when
    // PostProcessorInputs is given, exactly as many ids.
    void inputSizeCheck(BasicTensorVector& tensors, size_t expected_count, const std::string& name);

    // Gives a tensor of rank 2 or more the shape [1, M, C] (C = last
    // dimension) without moving its data; other tensors keep their shape.
    static void rowsReshape(BasicTensor& tensor);

protected:
    // Suppression of the frame's candidates (m_boxes, m_scores; at least one)
    // as UseRegularNMS selects. Fills the kept boxes, class ids and scores and
    // returns the candidate index of each.
    std::vector<int> candidatesSuppress(std::vector<BoxCornerEnc>& boxes, std::vector<int>& class_ids,
                                        std::vector<float>& scores) const;

    // The picture of this model's input in the decoder's box units
    // (boxScalesGet), against which every candidate box is judged.
    PictureFrame pictureFrame() const;

    // Skips, in place, every candidate whose box or score row is not finite,
    // whose corners are inverted (a negative size) or whose box lies wholly
    // outside the picture; returns the former index of each candidate kept.
    std::vector<size_t> candidatesInPictureKeep(std::vector<BoxCornerEnc>& boxes, std::vector<float>& scores) const;

    // Records the entry (or exit) of a frame's decoding when the
    // DetectionPostprocess trace level is Full.
    static void decodeTraceRecord(bool entry);

    int32_t m_OutputNumClasses = 20;
    int32_t m_max_detections = 100;
    int32_t m_max_detections_per_class = 100;
    int32_t m_max_classes_per_detection = 1;
    bool m_use_regular_nms = true;
    bool m_sigmoid_on_cls = false;
    std::string m_output_tensor_layout = "NHWC";
    // Refilled by every frame's decoding: one instance decodes one frame at a time.
    std::vector<BoxCornerEnc> m_boxes;
    std::vector<float> m_scores;
};

}  // namespace KZ
