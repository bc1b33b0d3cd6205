#pragma once
// Helpers shared by the post-processing tests: documents and small tensors.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace kztest
