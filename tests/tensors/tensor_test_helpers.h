#pragma once
// Small helpers shared by the tensor and JSON tests.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Utilities/kz_exception.h"
#include "Utilities/kz_tensor_structs.h"

namespace kztest {

// Runs `action`, expects a KZException with the id, and returns its text ("" when none was thrown).
inline std::string expectKZException(const std::function<void()>& action, KZ::KZErrorID id)
{
    try {
        action();
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), id) << error.what();
        return error.what();
    }
    ADD_FAILURE() << "no KZException was thrown";
    return std::string();
}

// A tensor of the type holding the given values.
template <typename T>
KZ::BasicTensor makeTensor(KZType type, const KZ::BasicTensor::shape_t& shape, const std::vector<T>& values,
                           const KZ::BasicTensor::quant_params_t& quant = KZ::BasicTensor::quant_params_t())
{
    KZ::BasicTensor tensor(7, "t", shape, type, quant);
    T* data = tensor.data<T>();
    EXPECT_NE(data, nullptr);
    EXPECT_EQ(tensor.m_linear_size, values.size());
    for (size_t i = 0; i < values.size() && data != nullptr; ++i) {
        data[i] = values[i];
    }
    return tensor;
}

template <typename T>
std::vector<T> tensorValues(const KZ::BasicTensor& tensor)
{
    const T* data = tensor.data<T>();
    EXPECT_NE(data, nullptr);
    if (data == nullptr) {
        return {};
    }
    return std::vector<T>(data, data + tensor.m_linear_size);
}

}  // namespace kztest
