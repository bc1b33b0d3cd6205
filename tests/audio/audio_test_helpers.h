#pragma once
// Helpers of the audio pre-processing tests: documents and waveform frames.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_preprocess_audio.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_tensor_structs.h"

namespace kztest {

// A document with one "Audio" input described by `entry` (InputType added).
inline nlohmann::json audioDocument(nlohmann::json entry)
{
    entry["InputType"] = "Audio";
    return nlohmann::json{{"PRE_PROCESS", nlohmann::json::array({entry})}};
}

// A 1-D tensor of the sample type holding the values' bytes.
template <typename T>
KZ::BasicTensor waveTensor(const std::vector<T>& values, int32_t id = 5)
{
    KZ::BasicTensor tensor;
    tensor.alloc<T>(id, "wave", {values.size()}, KZ::BasicTensor::quant_params_t(), nullptr);
    if (!values.empty()) {
        std::memcpy(tensor.m_data, values.data(), values.size() * sizeof(T));
    }
    return tensor;
}

// The pre-processor configured with the document's input 0.
inline std::unique_ptr<KZ::AudioPreprocess> configuredAudio(const nlohmann::json& document)
{
    auto audio = std::make_unique<KZ::AudioPreprocess>();
    audio->configure(KZ::ModelParamsReadAccess(document), 0);
    return audio;
}

}  // namespace kztest
