/*
 * Checks the numeric helpers KZ::Softmax and KZ::argsort directly, without a model document or
 * tensors. Softmax is compared with a separate higher-precision calculation, both into another
 * buffer and in place. The argsort tests pin down the exact index order, including ties and NaN,
 * because callers can only rely on a repeatable result if those cases are fixed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "DNN/Net/kz_sw_ops.h"
#include "tests/postprocess/postprocess_test_helpers.h"

namespace {

// Softmax in long double, without the maximum shift (fine for these inputs).
std::vector<double> referenceSoftmax(const std::vector<float>& x)
{
    long double sum = 0;
    for (float v : x) {
        // Subtracting the first value cancels out in the division but keeps the exponentials in
        // range: for {1000, 1000} both terms become exp(0) = 1, and each result is 0.5.
        sum += std::exp(static_cast<long double>(v) - x[0]);
    }
    std::vector<double> result;
    for (float v : x) {
        result.push_back(static_cast<double>(std::exp(static_cast<long double>(v) - x[0]) / sum));
    }
    return result;
}

TEST(Softmax, MatchesTheDefinitionAndWorksInPlace)
{
    for (const std::vector<float>& input : {std::vector<float>{1, 2, 3}, std::vector<float>{1000, 1000},
                                            std::vector<float>{7}, std::vector<float>{-3, 0.5f, 80, 79.5f}}) {
        const std::vector<double> want = referenceSoftmax(input);
        // Softmax results cannot be negative, so an element left at -1 shows that it was not
        // written.
        std::vector<float> out(input.size(), -1.0f);
        KZ::Softmax(input.data(), out.data(), input.size());
        std::vector<float> in_place = input;
        KZ::Softmax(in_place.data(), in_place.data(), in_place.size());
        for (size_t i = 0; i < input.size(); ++i) {
            EXPECT_NEAR(out[i], want[i], 1e-7) << i;
            // Exact equality is meant: writing over the input must not change a single bit of the
            // result.
            EXPECT_EQ(in_place[i], out[i]);
        }
    }
}

TEST(Softmax, EmptyInputFailsAndWritesNothing)
{
    float out = 42.0f;
    kztest::expectKZError([&] { KZ::Softmax(static_cast<const float*>(nullptr), &out, 0); },
                          KZ::ERR_OPERATION_FAILED, "Softmax failed: zero-sum data");
    // The sentinel must survive, so the error has to come before the output is touched.
    EXPECT_EQ(out, 42.0f);
}

TEST(Argsort, StableInBothDirections)
{
    const std::vector<float> values = {0.3f, 0.1f, 0.3f, 0.2f};
    EXPECT_EQ(KZ::argsort(values.data(), values.size(), true), (std::vector<size_t>{1, 3, 0, 2}));
    // Descending order is not the ascending one reversed: indices 0 and 2 both hold 0.3 and keep
    // their order, where a reversal would give 2, 0, 3, 1.
    EXPECT_EQ(KZ::argsort(values.data(), values.size(), false), (std::vector<size_t>{0, 2, 3, 1}));
    EXPECT_TRUE(KZ::argsort(values.data(), 0, true).empty());
    EXPECT_EQ(values, (std::vector<float>{0.3f, 0.1f, 0.3f, 0.2f}));
}

// NaN compares false with every number, so a plain less-than is not a valid ordering for a sort.
// Both directions therefore put NaN behind the numbers.
TEST(Argsort, NaNValuesComeLastInIndexOrder)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values = {nan, 2.0f, nan, 1.0f};
    EXPECT_EQ(KZ::argsort(values.data(), values.size(), true), (std::vector<size_t>{3, 1, 0, 2}));
    EXPECT_EQ(KZ::argsort(values.data(), values.size(), false), (std::vector<size_t>{1, 3, 0, 2}));
}

}  // namespace
