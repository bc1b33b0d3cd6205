/*
 * Runs frames through the postprocessor the factory makes for the type "Dequantization" and checks
 * both the JSON result and the tensors left in the caller's frame. An integer element becomes
 * (code - zero point) * scale, where the pair is picked by the element's index on the quantisation
 * axis, or is the same for the whole tensor when the axis is -1. Binary data in the result is
 * turned back into floats for comparison. The last test expects an error id and text for input
 * that is refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;

// The frame is a non-const reference because forward converts it in place and the tests look at
// its types afterwards.
json dequantize(KZ::BasicTensorVector& frame)
{
    const json document = kztest::detectionDocument("Dequantization", 8, 8, 1);
    return KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(document))->forward(frame);
}

std::vector<float> floatsOf(const json& serialised)
{
    const auto& bytes = serialised.at("data").get_binary();
    std::vector<float> values(bytes.size() / sizeof(float));
    // memcpy is used because a byte buffer promises no float alignment. The division above drops a
    // trailing partial float, so the copy stays within both buffers.
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// Entry i of the scales belongs to index i on the axis. Nothing here compares the two counts,
// which lets a test build a tensor whose entries do not match its shape.
template <typename T>
KZ::BasicTensor perAxis(const KZ::BasicTensor::shape_t& shape, const std::vector<T>& values, int32_t axis,
                        const std::vector<KZ::TensorQuantParams::scale_t>& entries)
{
    KZ::BasicTensor tensor = kztest::tensorOf<T>(3, "out", shape, values);
    tensor.m_quant_params.m_axis = axis;
    tensor.m_quant_params.m_scales = entries;
    return tensor;
}

TEST(Dequantize, PerTensorAndPerAxis)
{
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<uint8_t>(1, "u8", {1, 4}, {0, 128, 255, 10}, 0.5, 128));
    // Axis 0 gives each row its own pair: code -3 stays -3 in the first row and becomes (-3 - 1) *
    // 2 = -8 in the second.
    frame.push_back(perAxis<int8_t>({2, 3}, {-3, 0, 5, -3, 0, 5}, 0, {{1.0, 0}, {2.0, 1}}));
    // Axis 1 gives each column its own pair: the last column yields (3 - 3) * 3 = 0 and (6 - 3) *
    // 3 = 9.
    frame.push_back(perAxis<int16_t>({2, 3}, {1, 2, 3, 4, 5, 6}, 1, {{1.0, 0}, {0.5, 2}, {3.0, 3}}));
    const json result = dequantize(frame);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(floatsOf(result[0]), (std::vector<float>{-64.0f, 0.0f, 63.5f, -59.0f}));
    EXPECT_EQ(floatsOf(result[1]), (std::vector<float>{-3.0f, 0.0f, 5.0f, -8.0f, -2.0f, 8.0f}));
    EXPECT_EQ(floatsOf(result[2]), (std::vector<float>{1.0f, 0.0f, 0.0f, 4.0f, 1.5f, 9.0f}));
    for (const json& tensor : result) {
        EXPECT_EQ(tensor["type"], "KZ_FLT");
    }
    // Input order, ids and the quantisation as it was.
    EXPECT_EQ(result[0]["id"], 1);
    // Comparing the dumped text also fixes the key order and that scales print as reals and zero
    // points as integers.
    EXPECT_EQ(result[0]["quantization"].dump(), R"({"axis":-1,"scale":[0.5],"zero":[128]})");
    EXPECT_EQ(result[1]["quantization"].dump(), R"({"axis":0,"scale":[1.0,2.0],"zero":[0,1]})");
    // The caller's tensors are converted in place.
    EXPECT_EQ(frame[0].dataTypeGet(), KZ_FLT);
    EXPECT_EQ(frame[1].dataTypeGet(), KZ_FLT);
}

TEST(Dequantize, FloatUnchangedEmptyKeepsItsTypeNoTensorsNull)
{
    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<float>(0, "f", {3}, {1.5f, -2.25f, 1e30f}));
    frame.push_back(kztest::tensorOf<uint8_t>(1, "empty", {1, 0}, {}));
    const json result = dequantize(frame);
    EXPECT_EQ(floatsOf(result[0]), (std::vector<float>{1.5f, -2.25f, 1e30f}));
    EXPECT_EQ(result[0]["quantization"].dump(), R"({"axis":-1,"scale":[1.0],"zero":[0]})");
    EXPECT_EQ(result[1]["type"], "KZ_UINT8");
    EXPECT_EQ(result[1]["size"], 0);
    EXPECT_EQ(frame[1].dataTypeGet(), KZ_UINT8);

    KZ::BasicTensorVector none;
    // A frame without tensors gives null, not an empty array.
    EXPECT_TRUE(dequantize(none).is_null());
}

TEST(Dequantize, RefusesBadQuantisationAndTypes)
{
    {
        KZ::BasicTensorVector frame;
        // Four dimensions have axis indices 0 to 3, so 4 is the first one past the end.
        frame.push_back(perAxis<uint8_t>({1, 2, 2, 1}, {1, 2, 3, 4}, 4, {{1.0, 0}}));
        kztest::expectKZError([&] { dequantize(frame); }, KZ::ERR_INCORRECT_PARAMETER,
                              "Dequantize: tensor quantization axis 4 is out of range 0..4");
    }
    {
        // Fewer entries than the axis holds indices: refused, never read past the entry list.
        KZ::BasicTensorVector frame;
        frame.push_back(perAxis<uint8_t>({2, 3}, {1, 2, 3, 4, 5, 6}, 1, {{1.0, 0}, {2.0, 0}}));
        kztest::expectKZError([&] { dequantize(frame); }, KZ::ERR_INCORRECT_PARAMETER,
                              "tensor quantization has 2 scale/zero-point entries, while 3 are expected for axis 1");
    }
    {
        // A raw byte tensor has no element type; the one before it stays converted.
        KZ::BasicTensorVector frame;
        frame.push_back(kztest::tensorOf<uint8_t>(0, "u8", {2}, {4, 6}, 0.5, 0));
        frame.emplace_back();
        frame.back().alloc<char>(1, "raw", {4}, KZ::TensorQuantParams(), nullptr);
        kztest::expectKZError([&] { dequantize(frame); }, KZ::ERR_NOT_SUPPORTED,
                              "Dequantize Postprocessor: not supported input tensor data type void");
        EXPECT_EQ(frame[0].dataTypeGet(), KZ_FLT);
    }
}

}  // namespace
