// KZ::normalize: which form applies, per-channel runs, partial runs, in place.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "Utilities/ImageUtils.h"

namespace {

struct NormalizeCase {
    std::string name;
    bool scale_enable;
    float coefficient;
    std::vector<float> mean;
    std::vector<float> std_dev;
    bool full_form;  // whether the lists take part
};

// Inputs long enough to run the vector loops and their tails.
std::vector<uint8_t> bytePattern(size_t count)
{
    std::vector<uint8_t> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = static_cast<uint8_t>((i * 37 + 11) % 256);
    }
    return values;
}

float expectedValue(const NormalizeCase& c, float value, size_t index)
{
    const float x = c.scale_enable ? c.coefficient : 1.0f;
    if (!c.full_form) {
        return value * x;
    }
    const size_t channel = index % c.mean.size();
    return (value * x - c.mean[channel]) / c.std_dev[channel];
}

class NormalizeForms : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeForms, BytesAndFloatsInPlaceGiveTheStatedValues)
{
    const NormalizeCase& c = GetParam();
    for (const size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{3 * 97 + 2}, size_t{640 * 3 + 1}}) {
        const std::vector<uint8_t> bytes = bytePattern(count);
        std::vector<float> from_bytes(count, -1.0f);
        KZ::normalize(c.scale_enable, c.coefficient, c.mean, c.std_dev, bytes.data(), from_bytes.data(), count);

        std::vector<float> floats(bytes.begin(), bytes.end());
        std::vector<float> from_floats(count, -1.0f);
        KZ::normalize(c.scale_enable, c.coefficient, c.mean, c.std_dev, floats.data(), from_floats.data(), count);
        KZ::normalize(c.scale_enable, c.coefficient, c.mean, c.std_dev, floats.data(), floats.data(), count);

        for (size_t e = 0; e < count; ++e) {
            const float expected = expectedValue(c, static_cast<float>(bytes[e]), e);
            ASSERT_NEAR(from_bytes[e], expected, 1e-5f * std::max(1.0f, std::fabs(expected)))
                << "count " << count << " element " << e;
            ASSERT_EQ(from_floats[e], from_bytes[e]) << "count " << count << " element " << e;
            ASSERT_EQ(floats[e], from_bytes[e]) << "in place, count " << count << " element " << e;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeForms,
    ::testing::Values(
        NormalizeCase{"ScaleOnly", true, 1.0f / 255, {}, {}, false},
        NormalizeCase{"NothingAtAll", false, 1.0f / 255, {}, {}, false},
        NormalizeCase{"ZeroMeanDropsTheDivision", true, 1.0f / 255, {0, 0, 0}, {0.25f, 0.25f, 0.25f}, false},
        NormalizeCase{"ZeroMeanHalfStd", true, 1.0f / 255, {0, 0, 0}, {0.5f, 0.5f, 0.5f}, false},
        NormalizeCase{"UnitStdDropsTheSubtraction", true, 1.0f / 255, {0.5f, 0.4f, 0.3f}, {1, 1, 1}, false},
        NormalizeCase{"MeanWithoutStdIsIgnored", true, 1.0f / 255, {0.5f, 0.4f, 0.3f}, {}, false},
        NormalizeCase{"ListsOfDifferentLengthsAreIgnored", true, 1.0f / 255, {0.5f, 0.4f, 0.3f}, {0.2f, 0.2f}, false},
        NormalizeCase{"PerChannel", true, 1.0f / 255, {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}, true},
        NormalizeCase{"PerChannelUnscaled", false, 0.5f, {123.675f, 116.28f, 103.53f}, {58.395f, 57.12f, 57.375f},
                      true},
        NormalizeCase{"OneEntryMixedZeroAndOne", true, 2.0f, {0.0f, 1.0f}, {1.0f, 0.5f}, true},
        NormalizeCase{"FiveEntries", true, 1.0f / 255, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {0.5f, 0.6f, 0.7f, 0.8f, 0.9f},
                      true},
        NormalizeCase{"SingleEntry", true, 1.0f / 128, {1.0f}, {0.5f}, true}),
    [](const ::testing::TestParamInfo<NormalizeCase>& info) { return info.param.name; });

TEST_P(NormalizeForms, IntoNchwGivesTheSameValuesTransposedWhenTheListsFitTheChannels)
{
    const NormalizeCase& c = GetParam();
    for (const size_t channels : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{6}}) {
        const size_t images = 2;
        const size_t pixels = 37;
        const size_t count = images * pixels * channels;
        const std::vector<uint8_t> bytes = bytePattern(count);
        std::vector<float> nhwc(count);
        KZ::normalize(c.scale_enable, c.coefficient, c.mean, c.std_dev, bytes.data(), nhwc.data(), count);

        std::vector<float> nchw(count, -1.0f);
        const bool fits = !c.full_form || channels % c.mean.size() == 0;
        EXPECT_EQ(KZ::normalizeToNCHW(c.scale_enable, c.coefficient, c.mean, c.std_dev, bytes.data(), nchw.data(),
                                      images, pixels, channels),
                  fits)
            << channels << " channels";
        std::vector<float> floats(bytes.begin(), bytes.end());
        std::vector<float> nchw_from_floats(count, -1.0f);
        KZ::normalizeToNCHW(c.scale_enable, c.coefficient, c.mean, c.std_dev, floats.data(), nchw_from_floats.data(),
                            images, pixels, channels);
        for (size_t image = 0; image < images; ++image) {
            for (size_t pixel = 0; pixel < pixels; ++pixel) {
                for (size_t channel = 0; channel < channels; ++channel) {
                    const size_t from = (image * pixels + pixel) * channels + channel;
                    const size_t to = (image * channels + channel) * pixels + pixel;
                    const float expected = fits ? nhwc[from] : -1.0f;  // nothing written when it does not fit
                    ASSERT_EQ(nchw[to], expected) << channels << " channels, element " << from;
                    ASSERT_EQ(nchw_from_floats[to], expected) << channels << " channels, element " << from;
                }
            }
        }
    }
}

TEST(Normalize, FullFormIsOneFusedMultiplyAddTimesTheReciprocal)
{
    // 0.1 * 3 - 0.3 rounds differently with and without fusing: the stated bracket is fused.
    const std::vector<float> mean{0.3f};
    const std::vector<float> std_dev{3.0f};
    const float input = 0.1f;
    float output = 0.0f;
    KZ::normalize(true, 3.0f, mean, std_dev, &input, &output, 1);
    EXPECT_EQ(output, std::fma(0.1f, 3.0f, -0.3f) * (1.0f / 3.0f));
}

}  // namespace
