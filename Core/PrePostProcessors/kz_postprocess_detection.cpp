#include "Core/PrePostProcessors/kz_postprocess_detection.h"

#include <string>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_finite_candidates.h"
#include "Core/kz_module_constants.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_assert.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

// Types that find their output tensors by shape and need no PostProcessorInputs.
const char* const kTypesPairedByShape[] = {
    "DetectionYoloV8", "SegmentationYoloV8", "DetectionYolo", "DetectionYoloV8OBB", "DetectionDamoYolo",
    "DetectionYoloHailo",
};

bool pairedByShape(const std::string& type)
{
    for (const char* name : kTypesPairedByShape) {
        if (type == name) {
            return true;
        }
    }
    return false;
}

double clampToImage(double value, double limit)
{
    if (value < 0.0) {
        return 0.0;
    }
    return value > limit ? limit : value;
}

}  // namespace

void DetectionPostprocessBaseIf::configure(const ModelParamsReadAccess& params)
{
    Postprocess::configure(params);
    m_max_detections = params.MaxDetections_get(0);
    m_max_detections_per_class = params.MaxDetectionsPerClass_get(0);
    m_max_classes_per_detection = params.MaxClassesPerDetection_get(0);
    m_use_regular_nms = params.UseRegularNMS_get(0);
    m_sigmoid_on_cls = params.SigmoidOnCLS_get(0);
    m_OutputNumClasses = params.OutputNumClasses_get(0);
    m_output_tensor_layout = params.OutputTensorLayout_get(0);

    KZ_ASSERT_GT(m_max_detections, 0) << "maximum detections";
    KZ_ASSERT_LTLE(m_OutputConfThreshold, 0, 1) << "Maximum confidence threshold";

    if (params.ConfigVersion_get(0) > 1 && params.PostProcessorInputs_get(0).empty() &&
        !pairedByShape(params.OutputPostprocessType_get(0))) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "DetectionPostprocess: parameter 'PostProcessorInputs' in section 'POST_PROCESS' is missing");
    }
}

json DetectionPostprocessBaseIf::forward(BasicTensorVector& tensors)
{
    KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlFull, "DetectionPostprocess::forward");
    reshapeTensors(tensors);
    inputDataProcess(tensors, m_boxes, m_scores);
    candidatesInPictureKeep(m_boxes, m_scores);

    std::vector<BoxCornerEnc> boxes;
    std::vector<int> class_ids;
    std::vector<float> scores;
    // The suppression routines require at least one candidate.
    if (!m_boxes.empty()) {
        KZ_TRACE_SCOPE(DetectionPostprocess, KZTrace::lvlFull, "DetectionPostprocess::NonMaxSuppression");
        candidatesSuppress(boxes, class_ids, scores);
    }
    return resultsPrepare(boxes, class_ids, scores);
}

PictureFrame DetectionPostprocessBaseIf::pictureFrame() const
{
    const auto [scale_x, scale_y] = boxScalesGet();
    return {scale_x, scale_y, static_cast<double>(m_model_input_width), static_cast<double>(m_model_input_height)};
}

std::vector<size_t> DetectionPostprocessBaseIf::candidatesInPictureKeep(std::vector<BoxCornerEnc>& boxes,
                                                                        std::vector<float>& scores) const
{
    if (boxes.empty()) {
        return {};
    }
    KZ_ASSERT(scores.size() % boxes.size() == 0) << "every candidate needs one row of scores";
    return pictureCandidatesKeep(boxes, scores, scores.size() / boxes.size(), pictureFrame());
}

std::vector<int> DetectionPostprocessBaseIf::candidatesSuppress(std::vector<BoxCornerEnc>& boxes,
                                                                std::vector<int>& class_ids,
                                                                std::vector<float>& scores) const
{
    const float confidence = static_cast<float>(m_OutputConfThreshold);
    const float overlap = static_cast<float>(m_OutputNMSThreshold);
    if (m_use_regular_nms) {
        return NonMaxSuppressionRegularCore(m_boxes, m_scores, static_cast<size_t>(m_OutputNumClasses), confidence,
                                            overlap, m_max_detections, m_max_detections_per_class, boxes, class_ids,
                                            scores);
    }
    return NonMaxSuppressionFastCore(m_boxes, m_scores, m_OutputNumClasses, confidence, overlap, m_max_detections,
                                     m_max_classes_per_detection, boxes, class_ids, scores, BasicTensorVector());
}

json DetectionPostprocessBaseIf::resultsPrepare(const std::vector<BoxCornerEnc>& boxes,
                                                const std::vector<int>& class_ids, const std::vector<float>& scores)
{
    KZ_ASSERT(class_ids.size() == boxes.size() && scores.size() == boxes.size())
        << "every detection needs a box, a class id and a score";
    const auto [scale_x, scale_y] = boxScalesGet();
    const double width = static_cast<double>(m_model_input_width);
    const double height = static_cast<double>(m_model_input_height);
    json result(json::value_t::array);
    json::array_t& detections = result.get_ref<json::array_t&>();
    detections.reserve(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        const BoxCornerEnc& box = boxes[i];
        json bbox(json::value_t::array);
        json::array_t& corners = bbox.get_ref<json::array_t&>();
        corners.reserve(4);
        corners.emplace_back(clampToImage(box.xmin * scale_x, width));
        corners.emplace_back(clampToImage(box.ymin * scale_y, height));
        corners.emplace_back(clampToImage(box.xmax * scale_x, width));
        corners.emplace_back(clampToImage(box.ymax * scale_y, height));
        // Built in place, the keys in their sorted order: each goes to the end without a search.
        json::object_t& detection = detections.emplace_back(json::value_t::object).get_ref<json::object_t&>();
        detection.emplace_hint(detection.end(), ResultTags::tag_bbox, std::move(bbox));
        detection.emplace_hint(detection.end(), ResultTags::tag_category_id, class_ids[i]);
        detection.emplace_hint(detection.end(), ResultTags::tag_label, labelGet(class_ids[i]));
        detection.emplace_hint(detection.end(), ResultTags::tag_score, static_cast<double>(scores[i]));
    }
    return result;
}

void DetectionPostprocessBaseIf::reshapeTensors(BasicTensorVector& tensors)
{
    for (BasicTensor& tensor : tensors) {
        if (m_output_tensor_layout == "NCHW") {
            tensor.NCHWToNHWC();
        }
        rowsReshape(tensor);
    }
}

void DetectionPostprocessBaseIf::rowsReshape(BasicTensor& tensor)
{
    if (tensor.m_shape.size() >= 2) {
        uint64_t rows = 1;
        for (size_t d = 0; d + 1 < tensor.m_shape.size(); ++d) {
            rows *= tensor.m_shape[d];
        }
        tensor.reshapeTo({1, rows, tensor.m_shape.back()}, KZ_UNDEFINED);
    }
}

void DetectionPostprocessBaseIf::decodeTraceRecord(bool entry)
{
    if (__kz_trace_DetectionPostprocess.load(std::memory_order_relaxed) > 2) {
        if (KZTrace::TracingFacility* facility = KZTrace::effectiveFacility()) {
            facility->traceDo(entry ? KZTrace::TracingFacility::ScopeEntry : KZTrace::TracingFacility::ScopeExit,
                              "DetectionPostprocess::decode", KZTrace::lvlFull, nullptr, 0);
        }
    }
}

void DetectionPostprocessBaseIf::inputSizeCheck(BasicTensorVector& tensors, size_t expected_count,
                                                const std::string& name)
{
    if (tensors.size() != expected_count) {
        KZ_ERROR_ADD(ERROR, ERR_INCONSISTENT_DATA,
                     name + " postprocessor expects " + std::to_string(expected_count) +
                         " inputs, but model produces " + std::to_string(tensors.size()));
    }
    if (!m_PostProcessorInputs.empty() && m_PostProcessorInputs.size() != expected_count) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_VALUE,
                     name + " postprocessor expects " + std::to_string(expected_count) +
                         " inputs, but number specified in model JSON parameters is " +
                         std::to_string(m_PostProcessorInputs.size()));
    }
}

}  // namespace KZ
