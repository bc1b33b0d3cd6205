#pragma once
// Helpers shared by the post-processing tests: documents and small tensors.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_postprocess_detection.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_tensor_structs.h"
#include "tests/streams/stream_test_helpers.h"

namespace kztest {

// A detection document: one image input of width x height, the given
// POST_PROCESS entries on top of the type and class count.
inline KZ::json detectionDocument(const std::string& type, int width, int height, int num_classes,
                                  const KZ::json& post = KZ::json::object(), int config_version = 1)
{
    KZ::json entry = {{"OutputPostprocessType", type}, {"OutputNumClasses", num_classes}};
    entry.update(post);
    return {{"ConfigVersion", config_version},
            {"PRE_PROCESS", KZ::json::array({{{"InputType", "Image"}, {"InputH", height}, {"InputW", width}, {"InputC", 3}}})},
            {"POST_PROCESS", KZ::json::array({entry})}};
}

// A tensor of the given shape holding the values (zero-filled when fewer).
template <typename T>
KZ::BasicTensor tensorOf(int32_t id, const std::string& name, const KZ::BasicTensor::shape_t& shape,
                         const std::vector<T>& values, double scale = 1.0, int64_t zero = 0)
{
    KZ::BasicTensor::quant_params_t quant;
    quant.m_scales = {{scale, zero}};
    KZ::BasicTensor tensor;
    tensor.alloc<T>(id, name, shape, quant, nullptr);
    if (!values.empty()) {
        std::memcpy(tensor.m_data, values.data(), std::min<size_t>(values.size(), tensor.m_linear_size) * sizeof(T));
    }
    return tensor;
}

// The factory's post-processor for the document (configured).
inline std::unique_ptr<KZ::Postprocess> factoryMake(const KZ::json& document)
{
    return KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(document));
}

// The factory's post-processor for the document, run on one frame.
inline KZ::json factoryForward(const KZ::json& document, KZ::BasicTensorVector& frame)
{
    return factoryMake(document)->forward(frame);
}

// Candidates of a detection post-processor made by the factory: the frame
// reshaped and decoded as its forward would, before suppression.
struct Candidates {
    std::vector<KZ::NMS::BoxCornerEnc> boxes;
    std::vector<float> scores;
};
inline Candidates factoryDecode(const KZ::json& document, KZ::BasicTensorVector& frame)
{
    const std::unique_ptr<KZ::Postprocess> made = factoryMake(document);
    auto* detection = dynamic_cast<KZ::DetectionPostprocessBaseIf*>(made.get());
    if (detection == nullptr) {
        throw std::logic_error("the document's post-processor does not decode detections");
    }
    Candidates candidates;
    detection->reshapeTensors(frame);
    detection->inputDataProcess(frame, candidates.boxes, candidates.scores);
    return candidates;
}

// Writes a label dictionary file (class id text -> label) under the test's
// temporary directory and returns its path, for POST_PROCESS "LabelsPath".
inline std::string labelFileWrite(const std::string& file_name, const KZ::json& labels)
{
    const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_" + file_name;
    std::ofstream(path) << labels.dump();
    return path;
}

}  // namespace kztest

