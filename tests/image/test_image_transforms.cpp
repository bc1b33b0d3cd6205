// Quarter-turn rotation, 2x2 slicing and 8-bit quantisation of small images
// whose results are written out by hand.

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Utilities/ImageUtils.h"
#include "tests/tensors/tensor_test_helpers.h"

namespace {

struct RotateCase {
    int code;
    size_t n;
    size_t channels;
    std::vector<int> input;
    std::vector<int> expected;
};

class Rotation : public ::testing::TestWithParam<RotateCase> {};

TEST_P(Rotation, BytesAndFloatsMoveAsTheTableSays)
{
    const RotateCase& c = GetParam();
    std::vector<uint8_t> bytes(c.input.begin(), c.input.end());
    std::vector<float> floats(c.input.begin(), c.input.end());
    imageRotate(c.code, bytes.data(), c.n, c.channels);
    imageRotate(c.code, floats.data(), c.n, c.channels);
    EXPECT_EQ(std::vector<int>(bytes.begin(), bytes.end()), c.expected);
    EXPECT_EQ(std::vector<int>(floats.begin(), floats.end()), c.expected);
}

const std::vector<int> g_three_by_three{1, 2, 3, 4, 5, 6, 7, 8, 9};

INSTANTIATE_TEST_SUITE_P(
    Table, Rotation,
    ::testing::Values(RotateCase{1, 3, 1, g_three_by_three, {7, 4, 1, 8, 5, 2, 9, 6, 3}},
                      RotateCase{3, 3, 1, g_three_by_three, {3, 6, 9, 2, 5, 8, 1, 4, 7}},
                      RotateCase{2, 3, 1, g_three_by_three, {9, 8, 7, 6, 5, 4, 3, 2, 1}},
                      RotateCase{0, 3, 1, g_three_by_three, g_three_by_three},
                      RotateCase{4, 3, 1, g_three_by_three, g_three_by_three},
                      RotateCase{-1, 3, 1, g_three_by_three, g_three_by_three},
                      // Two channels move together: pixels a b / c d.
                      RotateCase{1, 2, 2, {1, 10, 2, 20, 3, 30, 4, 40}, {3, 30, 1, 10, 4, 40, 2, 20}},
                      RotateCase{3, 2, 2, {1, 10, 2, 20, 3, 30, 4, 40}, {2, 20, 4, 40, 1, 10, 3, 30}},
                      RotateCase{1, 4, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                                 {13, 9, 5, 1, 14, 10, 6, 2, 15, 11, 7, 3, 16, 12, 8, 4}},
                      RotateCase{1, 1, 3, {1, 2, 3}, {1, 2, 3}},
                      RotateCase{2, 0, 3, {}, {}}));

TEST(Slice, TwoByTwoGivesOnePixelReadColumnByColumn)
{
    // rows a b / c d -> channels a c b d
    KZ::BasicTensor tensor = kztest::makeTensor<uint8_t>(KZ_UINT8, {1, 2, 2, 1}, {1, 2, 3, 4});
    size_t h = 2, w = 2, c = 1;
    imageSlice<uint8_t>(h, w, c, tensor);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(c, 4u);
    EXPECT_EQ(kztest::tensorValues<uint8_t>(tensor), (std::vector<uint8_t>{1, 3, 2, 4}));
    EXPECT_EQ(tensor.m_id, 7);
    EXPECT_EQ(tensor.m_name, "t");
}

TEST(Slice, EveryImageOfABatchIsRearranged)
{
    // Two 2x4 images of two channels; values encode image, row, column and channel.
    std::vector<float> values;
    for (int image = 0; image < 2; ++image) {
        for (int row = 0; row < 2; ++row) {
            for (int col = 0; col < 4; ++col) {
                for (int channel = 0; channel < 2; ++channel) {
                    values.push_back(static_cast<float>(1000 * image + 100 * row + 10 * col + channel));
                }
            }
        }
    }
    KZ::BasicTensor tensor = kztest::makeTensor<float>(KZ_FLT, {2, 2, 4, 2}, values);
    size_t h = 2, w = 4, c = 2;
    imageSlice<float>(h, w, c, tensor);
    EXPECT_EQ((std::vector<size_t>{h, w, c}), (std::vector<size_t>{1, 2, 8}));
    std::vector<float> expected;
    for (int image = 0; image < 2; ++image) {
        for (int j = 0; j < 2; ++j) {
            for (const auto& [row, col] : {std::pair{0, 2 * j}, {1, 2 * j}, {0, 2 * j + 1}, {1, 2 * j + 1}}) {
                for (int channel = 0; channel < 2; ++channel) {
                    expected.push_back(static_cast<float>(1000 * image + 100 * row + 10 * col + channel));
                }
            }
        }
    }
    EXPECT_EQ(kztest::tensorValues<float>(tensor), expected);
}

TEST(Slice, OddSidesLeaveTheRestAsItWasAndHalveDown)
{
    KZ::BasicTensor tensor = kztest::makeTensor<uint8_t>(KZ_UINT8, {1, 3, 3, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    size_t h = 3, w = 3, c = 1;
    imageSlice<uint8_t>(h, w, c, tensor);
    EXPECT_EQ((std::vector<size_t>{h, w, c}), (std::vector<size_t>{1, 1, 4}));
    EXPECT_EQ(kztest::tensorValues<uint8_t>(tensor), (std::vector<uint8_t>{1, 4, 2, 5, 5, 6, 7, 8, 9}));
    // The caller's reshape to H/2 x W/2 x 4C then fails.
    kztest::expectKZException([&] { tensor.reshapeTo({1, h, w, c}, KZ_UNDEFINED); }, KZ::ERR_INCORRECT_PARAMETER);
}

struct QuantizeCase {
    float value;
    float inverse_scale;
    float offset;
    uint8_t expected;
};

class Quantization : public ::testing::TestWithParam<QuantizeCase> {};

TEST_P(Quantization, RoundsTiesToEvenAndClamps)
{
    const QuantizeCase& c = GetParam();
    // Another rounding mode before the call must not matter.
    std::fesetround(FE_UPWARD);
    KZ::BasicTensor floats = kztest::makeTensor<float>(KZ_FLT, {1, 1, 1, 1}, {c.value});
    imageQuantize<float>(floats, c.inverse_scale, c.offset);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    EXPECT_EQ(floats.dataTypeGet(), KZ_UINT8);
    EXPECT_EQ(kztest::tensorValues<uint8_t>(floats), std::vector<uint8_t>{c.expected}) << c.value;
    EXPECT_EQ(floats.m_id, 7);
    EXPECT_EQ(floats.m_shape, (KZ::BasicTensor::shape_t{1, 1, 1, 1}));
}

constexpr float g_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float g_infinity = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(Table, Quantization,
                         ::testing::Values(QuantizeCase{2.5f, 1.0f, 0.0f, 2}, QuantizeCase{3.5f, 1.0f, 0.0f, 4},
                                           QuantizeCase{-3.0f, 1.0f, 0.0f, 0}, QuantizeCase{300.0f, 1.0f, 0.0f, 255},
                                           QuantizeCase{-0.5f, 1.0f, 0.0f, 0}, QuantizeCase{0.5f, 1.0f, 0.0f, 0},
                                           QuantizeCase{1.25f, 2.0f, 0.0f, 2}, QuantizeCase{0.5f, 4.0f, 100.0f, 102},
                                           QuantizeCase{-1.0f, 10.0f, 128.0f, 118},
                                           QuantizeCase{255.5f, 1.0f, 0.0f, 255},
                                           QuantizeCase{254.5f, 1.0f, 0.0f, 254},
                                           QuantizeCase{1.0f, 1.0f, 0.75f, 1},  // t = 1.75 truncates
                                           QuantizeCase{g_nan, 1.0f, 0.0f, 0}, QuantizeCase{-g_nan, 3.0f, 5.0f, 0},
                                           QuantizeCase{g_infinity, 1.0f, 0.0f, 255},
                                           QuantizeCase{-g_infinity, 1.0f, 0.0f, 0}));

TEST(Quantization, BytesAreQuantisedInPlaceKeepingTheTensor)
{
    std::vector<uint8_t> values(1000);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<uint8_t>(i * 7);
    }
    KZ::BasicTensor tensor = kztest::makeTensor<uint8_t>(KZ_UINT8, {1, 10, 100, 1}, values,
                                                         KZ::BasicTensor::quant_params_t{-1, {{0.5, 3}}});
    const void* const buffer = tensor.m_data;
    imageQuantize<uint8_t>(tensor, 0.5f, 3.0f);
    EXPECT_EQ(tensor.m_data, buffer);
    EXPECT_EQ(tensor.m_quant_params.m_scales[0].m_zero, 3);  // untouched: the caller sets it
    const std::vector<uint8_t> result = kztest::tensorValues<uint8_t>(tensor);
    for (size_t i = 0; i < values.size(); ++i) {
        // v * 0.5 is a whole number or a tie: ties go to the even neighbour.
        const int half = values[i] / 2;
        const int rounded = (values[i] % 2 == 1 && half % 2 == 1) ? half + 1 : half;
        ASSERT_EQ(result[i], std::min(rounded + 3, 255)) << "value " << int(values[i]);
    }
}

}  // namespace
