// Test-only driver: runs post-processing on input given as MessagePack on
// standard input and prints the outcome as JSON on standard output.
//
// Input (a MessagePack map):
//   "document":  the model-parameter document;
//   "frames":    a list of frames, each a list of tensors in their JSON form
//                ("id", "name", "shape", "type" such as "KZ_FLT",
//                "quantization" {"axis", "scale": [...], "zero": [...]},
//                "data" as binary of exactly the shape's byte size);
//   "operation": "forward" (default): the document's post-processor, made by
//                the factory, turns each frame into its JSON result;
//                "decode": a detection post-processor reshapes and decodes
//                each frame into {"boxes": [[ymin, xmin, ymax, xmax], ...],
//                "scores": [[row], ...]} without suppression;
//                "nms": suppression alone on the frame's tensors "boxes"
//                ([N, 4] float32, ymin, xmin, ymax, xmax) and "scores"
//                ([N, row] float32), the others being side tensors; the
//                parameters are those the detection base passes (POST_PROCESS
//                UseRegularNMS, OutputNumClasses, thresholds, limits); the
//                result is {"boxes", "class_ids", "scores", "indices"};
//   "repeat":    runs of each frame, each on a fresh copy (default 1); the
//                time of every run goes to "seconds".
// Output: {"frames": [{"result": ..., "seconds": [...]} or {"error": {...}}]},
// or a top-level {"error": {...}} when the post-processor cannot be made.
// An error is {"id": error id or null, "message": text, "kind": "KZException"
// or the name of another exception type}. Exit status 0 unless the input
// itself cannot be read.

#include <chrono>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_postprocess_detection.h"
#include "Utilities/kz_exception.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_tensor_structs.h"

namespace {

using KZ::json;

json errorJson(const std::exception& e)
{
    if (const auto* kz = dynamic_cast<const KZException*>(&e)) {
        return {{"id", static_cast<int>(kz->id())}, {"message", kz->what()}, {"kind", "KZException"}};
    }
    return {{"id", nullptr}, {"message", e.what()}, {"kind", typeid(e).name()}};
}

KZ::BasicTensor tensorFromJson(const json& spec)
{
    KZ::BasicTensor::quant_params_t quant;
    if (spec.contains("quantization")) {
        const json& q = spec.at("quantization");
        quant.m_axis = q.value("axis", -1);
        quant.m_scales.clear();
        const auto scales = q.at("scale").get<std::vector<double>>();
        const auto zeros = q.at("zero").get<std::vector<int64_t>>();
        for (size_t i = 0; i < scales.size() && i < zeros.size(); ++i) {
            quant.m_scales.push_back({scales[i], zeros[i]});
        }
    }
    const std::string type_name = spec.at("type").get<std::string>();
    const KZType type = KZ::String2KZType(type_name);
    if (type == KZ_UNDEFINED) {
        throw std::runtime_error("driver: unknown tensor type " + type_name);
    }
    KZ::BasicTensor tensor(spec.value("id", 0), spec.value("name", std::string()),
                           spec.at("shape").get<KZ::BasicTensor::shape_t>(), type, quant);
    const auto& bytes = spec.at("data").get_binary();
    const size_t byte_count = tensor.m_linear_size * tensor.m_elem_size;
    if (bytes.size() != byte_count) {
        throw std::runtime_error("driver: tensor '" + tensor.m_name + "' has " + std::to_string(bytes.size()) +
                                 " data bytes, its shape needs " + std::to_string(byte_count));
    }
    if (byte_count > 0) {
        std::memcpy(tensor.m_data, bytes.data(), byte_count);
    }
    return tensor;
}

KZ::BasicTensorVector frameFromJson(const json& frame)
{
    KZ::BasicTensorVector tensors;
    for (const json& spec : frame) {
        tensors.push_back(tensorFromJson(spec));
    }
    return tensors;
}

json boxesJson(const std::vector<KZ::NMS::BoxCornerEnc>& boxes)
{
    json result = json::array();
    for (const auto& box : boxes) {
        result.push_back({box.ymin, box.xmin, box.ymax, box.xmax});
    }
    return result;
}

std::vector<float> floatsOf(const KZ::BasicTensor& tensor)
{
    const float* data = tensor.data<float>();
    if (data == nullptr) {
        throw std::runtime_error("driver: tensor '" + tensor.m_name + "' must be float32");
    }
    return std::vector<float>(data, data + tensor.m_linear_size);
}

json decodeRun(KZ::Postprocess& postprocessor, KZ::BasicTensorVector& tensors)
{
    auto* detection = dynamic_cast<KZ::DetectionPostprocessBaseIf*>(&postprocessor);
    if (detection == nullptr) {
        throw std::runtime_error("driver: the document's post-processor does not decode detections");
    }
    detection->reshapeTensors(tensors);
    std::vector<KZ::NMS::BoxCornerEnc> boxes;
    std::vector<float> scores;
    detection->inputDataProcess(tensors, boxes, scores);
    json rows = json::array();
    const size_t row_length = boxes.empty() ? 0 : scores.size() / boxes.size();
    for (size_t i = 0; i < boxes.size(); ++i) {
        rows.push_back(std::vector<float>(scores.begin() + static_cast<long>(i * row_length),
                                          scores.begin() + static_cast<long>((i + 1) * row_length)));
    }
    return {{"boxes", boxesJson(boxes)}, {"scores", std::move(rows)}};
}

json nmsRun(const KZ::ModelParamsReadAccess& params, KZ::BasicTensorVector& tensors)
{
    std::vector<KZ::NMS::BoxCornerEnc> boxes;
    std::vector<float> scores;
    KZ::BasicTensorVector side_tensors;
    for (KZ::BasicTensor& tensor : tensors) {
        if (tensor.m_name == "boxes") {
            const std::vector<float> corners = floatsOf(tensor);
            for (size_t i = 0; i + 3 < corners.size(); i += 4) {
                boxes.push_back({corners[i], corners[i + 1], corners[i + 2], corners[i + 3]});
            }
        } else if (tensor.m_name == "scores") {
            scores = floatsOf(tensor);
        } else {
            side_tensors.push_back(std::move(tensor));
        }
    }
    const float score_threshold = static_cast<float>(params.OutputConfThreshold_get(0));
    const float iou_threshold = static_cast<float>(params.OutputNMSThreshold_get(0));
    std::vector<KZ::NMS::BoxCornerEnc> kept_boxes;
    std::vector<int> class_ids;
    std::vector<float> kept_scores;
    std::vector<int> indices;
    const KZ::NMS nms;
    if (params.UseRegularNMS_get(0)) {
        indices = nms.NonMaxSuppressionRegularCore(
            boxes, scores, static_cast<size_t>(params.OutputNumClasses_get(0)), score_threshold, iou_threshold,
            params.MaxDetections_get(0), params.MaxDetectionsPerClass_get(0), kept_boxes, class_ids, kept_scores);
    } else {
        indices = nms.NonMaxSuppressionFastCore(boxes, scores, params.OutputNumClasses_get(0), score_threshold,
                                                iou_threshold, params.MaxDetections_get(0),
                                                params.MaxClassesPerDetection_get(0), kept_boxes, class_ids,
                                                kept_scores, side_tensors);
    }
    return {{"boxes", boxesJson(kept_boxes)}, {"class_ids", class_ids}, {"scores", kept_scores}, {"indices", indices}};
}

json frameRun(const std::string& operation, const KZ::ModelParamsReadAccess& params,
              KZ::Postprocess* postprocessor, const json& frame, int repeat)
{
    json seconds = json::array();
    json result;
    for (int run = 0; run < repeat; ++run) {
        KZ::BasicTensorVector tensors = frameFromJson(frame);
        json current;
        const auto start = std::chrono::steady_clock::now();
        if (operation == "nms") {
            current = nmsRun(params, tensors);
        } else if (operation == "decode") {
            current = decodeRun(*postprocessor, tensors);
        } else {
            current = postprocessor->forward(tensors);
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        result = std::move(current);  // the previous run's result is released outside the timed part
    }
    return {{"result", std::move(result)}, {"seconds", std::move(seconds)}};
}

json run(const json& input)
{
    const json document = input.value("document", json::object());
    const KZ::ModelParamsReadAccess params(document);
    const std::string operation = input.value("operation", std::string("forward"));
    if (operation != "forward" && operation != "decode" && operation != "nms") {
        throw std::runtime_error("driver: unknown operation " + operation);
    }
    const int repeat = std::max(1, input.value("repeat", 1));

    std::unique_ptr<KZ::Postprocess> postprocessor;
    if (operation != "nms") {
        try {
            postprocessor = KZ::Postprocess::createPostprocess(params);
        } catch (const std::exception& e) {
            return {{"error", errorJson(e)}};
        }
    }
    json frames = json::array();
    for (const json& frame : input.value("frames", json::array())) {
        try {
            frames.push_back(frameRun(operation, params, postprocessor.get(), frame, repeat));
        } catch (const std::exception& e) {
            frames.push_back({{"error", errorJson(e)}});
        }
    }
    return {{"frames", std::move(frames)}};
}

}  // namespace

int main()
{
    std::ios::sync_with_stdio(false);
    const std::string bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    json input;
    try {
        input = json::from_msgpack(bytes);
    } catch (const std::exception& e) {
        std::cerr << "driver: the input is not MessagePack: " << e.what() << '\n';
        return 2;
    }
    try {
        std::cout << run(input).dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    } catch (const std::exception& e) {
        std::cerr << "driver: " << e.what() << '\n';
        return 2;
    }
    return 0;
}
