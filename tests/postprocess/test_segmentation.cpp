#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/PrePostProcessors/kz_postprocess_base.h"
#include "Core/PrePostProcessors/kz_postprocess_segmentation.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

using KZ::json;

// The narrowed type of a two-element tensor holding low and high.
template <typename T>
KZType narrowed(T low, T high)
{
    return KZ::tensorConvert(kztest::tensorOf<T>(0, "t", {2}, {low, high})).dataTypeGet();
}

TEST(TensorConvert, EveryRowAtItsBounds)
{
    constexpr uint64_t u32max = std::numeric_limits<uint32_t>::max();
    constexpr double f32max = std::numeric_limits<float>::max();
    const struct {
        const char* what;
        KZType actual;
        KZType expected;
    } cases[] = {
        {"uint8", narrowed<uint8_t>(0, 255), KZ_UINT8},
        {"int8 non-negative", narrowed<int8_t>(0, 127), KZ_UINT8},
        {"int8 negative", narrowed<int8_t>(-128, 0), KZ_INT8},
        {"uint16 255", narrowed<uint16_t>(0, 255), KZ_UINT8},
        {"uint16 256", narrowed<uint16_t>(0, 256), KZ_UINT16},
        {"int16 -128..127", narrowed<int16_t>(-128, 127), KZ_INT8},
        {"int16 -129", narrowed<int16_t>(-129, 0), KZ_INT16},
        {"int16 -1..128", narrowed<int16_t>(-1, 128), KZ_INT16},
        {"int16 0..255", narrowed<int16_t>(0, 255), KZ_UINT8},
        {"int16 0..256", narrowed<int16_t>(0, 256), KZ_UINT16},
        {"int32 -1..20", narrowed<int32_t>(-1, 20), KZ_INT8},
        {"int32 -1..200", narrowed<int32_t>(-1, 200), KZ_INT16},
        {"int32 -32768..32767", narrowed<int32_t>(-32768, 32767), KZ_INT16},
        {"int32 -32769", narrowed<int32_t>(-32769, 0), KZ_INT32},
        {"int32 -1..32768", narrowed<int32_t>(-1, 32768), KZ_INT32},
        {"int32 0..255", narrowed<int32_t>(0, 255), KZ_UINT8},
        {"int32 0..65535", narrowed<int32_t>(0, 65535), KZ_UINT16},
        {"int32 0..65536", narrowed<int32_t>(0, 65536), KZ_UINT32},
        {"int64 -128..127", narrowed<int64_t>(-128, 127), KZ_INT8},
        {"int64 -2147483648", narrowed<int64_t>(-2147483648LL, 0), KZ_INT32},
        {"int64 -2147483649", narrowed<int64_t>(-2147483649LL, 0), KZ_INT64},
        {"int64 -1..2147483648", narrowed<int64_t>(-1, 2147483648LL), KZ_INT64},
        {"int64 0..65536", narrowed<int64_t>(0, 65536), KZ_UINT32},
        {"int64 0..4294967295", narrowed<int64_t>(0, u32max), KZ_UINT32},
        {"int64 0..4294967296", narrowed<int64_t>(0, u32max + 1), KZ_UINT64},
        {"uint32 255", narrowed<uint32_t>(0, 255), KZ_UINT8},
        {"uint32 256", narrowed<uint32_t>(0, 256), KZ_UINT16},
        {"uint32 65536", narrowed<uint32_t>(0, 65536), KZ_UINT32},
        {"uint64 65535", narrowed<uint64_t>(0, 65535), KZ_UINT16},
        {"uint64 4294967295", narrowed<uint64_t>(0, u32max), KZ_UINT32},
        {"uint64 4294967296", narrowed<uint64_t>(0, u32max + 1), KZ_UINT64},
        {"float within", narrowed<float>(-std::numeric_limits<float>::max(), 1.0f), KZ_FLT},
        {"float infinite", narrowed<float>(0.0f, std::numeric_limits<float>::infinity()), KZ_DBL},
        {"float NaN", narrowed<float>(NAN, 2.0f), KZ_FLT},
        {"double at float max", narrowed<double>(-f32max, f32max), KZ_FLT},
        {"double 1e300", narrowed<double>(0.0, 1e300), KZ_DBL},
        {"double -1e39", narrowed<double>(-1e39, 0.0), KZ_DBL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KZ::Type2String(c.actual), std::string(KZ::Type2String(c.expected))) << c.what;
    }
}

TEST(TensorConvert, KeepsValuesIdentityAndTypeOfEmptyTensors)
{
    KZ::BasicTensor source = kztest::tensorOf<int32_t>(7, "classes", {1, 2, 3}, {0, 20, 3, 4, 5, 19}, 0.5, 3);
    const KZ::BasicTensor converted = KZ::tensorConvert(source);
    ASSERT_EQ(converted.dataTypeGet(), KZ_UINT8);
    EXPECT_EQ(std::vector<uint8_t>(converted.data<uint8_t>(), converted.data<uint8_t>() + 6),
              (std::vector<uint8_t>{0, 20, 3, 4, 5, 19}));
    EXPECT_EQ(converted.m_id, 7);
    EXPECT_EQ(converted.m_name, "classes");
    EXPECT_EQ(converted.m_shape, (KZ::BasicTensor::shape_t{1, 2, 3}));
    EXPECT_EQ(converted.m_quant_params.m_scales[0].m_zero, 3);
    EXPECT_EQ(source.dataTypeGet(), KZ_INT32);  // the input is not changed

    for (KZType type : {KZ_INT64, KZ_UINT16, KZ_DBL}) {
        const KZ::BasicTensor empty(1, "empty", {2, 0}, type);
        EXPECT_EQ(KZ::tensorConvert(empty).dataTypeGet(), type) << KZ::Type2String(type);
    }
}

TEST(TensorConvert, RefusesTheUndefinedType)
{
    KZ::BasicTensor raw;
    raw.alloc<char>(1, "raw", {4}, KZ::TensorQuantParams(), nullptr);
    kztest::expectKZError([&] { KZ::tensorConvert(raw); }, KZ::ERR_EXECUTION_FAILED,
                          "The type of tensor is not supported: KZ_UNDEFINED");
}

TEST(Segmentation, SerialisesOutputsNarrowingIntegersOnly)
{
    const json document = kztest::detectionDocument("Segmentation", 8, 8, 1);
    const auto postprocessor = KZ::Postprocess::createPostprocess(KZ::ModelParamsReadAccess(document));

    KZ::BasicTensorVector frame;
    frame.push_back(kztest::tensorOf<int32_t>(0, "map", {1, 2, 2}, {-1, 200, 3, 4}));
    frame.push_back(kztest::tensorOf<float>(1, "logits", {2}, {0.0f, 1e-3f}));
    frame.push_back(kztest::tensorOf<double>(2, "small", {1}, {0.5}));
    const json result = postprocessor->forward(frame);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0]["type"], "KZ_INT16");
    EXPECT_EQ(result[0]["id"], 0);
    EXPECT_EQ(result[0]["shape"], json({1, 2, 2}));
    const auto& bytes = result[0]["data"].get_binary();
    std::vector<int16_t> values(4);
    ASSERT_EQ(bytes.size(), sizeof(int16_t) * 4);
    std::memcpy(values.data(), bytes.data(), bytes.size());
    EXPECT_EQ(values, (std::vector<int16_t>{-1, 200, 3, 4}));
    EXPECT_EQ(result[1]["type"], "KZ_FLT");
    EXPECT_EQ(result[2]["type"], "KZ_DBL");  // floating-point outputs keep their type
    EXPECT_EQ(frame[0].dataTypeGet(), KZ_INT32);

    KZ::BasicTensorVector none;
    EXPECT_TRUE(postprocessor->forward(none).is_null());
}

}  // namespace
