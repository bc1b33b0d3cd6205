/*
 * Checks the assertion macros and the comparison helpers by their observable results. Raising
 * checks run as lambdas through reportOf, which turns the thrown KZException into its message
 * line, so each test compares one exact string. The comparison tests call the CompareHelper
 * functions directly and look at the returned result, with no exception involved. The soft checks
 * don't throw, so their text is read from captured standard output.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Utilities/kz_assert.h"

namespace {

// Runs a raising check and returns the message line of the thrown error
// (the text between the first and the last line feed, location excluded).
template <typename F>
std::string reportOf(F&& check)
{
    try {
        check();
    } catch (const KZException& e) {
        EXPECT_EQ(e.id(), KZ::ERR_EXECUTION_FAILED);
        EXPECT_EQ(e.type(), KZ::ERROR);
        // The prefix length is used as the start offset below, so the prefix is checked first, and
        // a mismatch prints the whole text.
        const std::string text = e.what();
        const std::string first_line = "[ERROR]Execution failed\n";
        EXPECT_EQ(text.rfind(first_line, 0), 0u) << text;
        const size_t start = first_line.size();
        // Searching from the second last character skips a line feed that ends the text, so the
        // one found separates the message from the location.
        const size_t end = text.rfind('\n', text.size() - 2);
        return text.substr(start, end - start);
    }
    // Reached only when nothing was thrown. The marker equals no expected message, so a check that
    // wrongly passes fails its test.
    return "<passed>";
}

TEST(AssertReport, EqualityWithMessage)
{
    const std::vector<int> vec(100);
    const size_t num_samples = 200;
    EXPECT_EQ(reportOf([&] {
                  KZ_ASSERT_EQ(vec.size(), num_samples)
                      << "Pre-allocated waveform buffer size mismatch. Expected: " << num_samples;
              }),
              "Condition 'vec.size() == num_samples' is not met: vec.size() is 100, num_samples is 200. "
              "Pre-allocated waveform buffer size mismatch. Expected: 200");
}

TEST(AssertReport, BoolCheckWithoutMessage)
{
    struct Cfg {
        bool is_object() const { return false; }
    } m_cfg;
    EXPECT_EQ(reportOf([&] { KZ_ASSERT(m_cfg.is_object()); }),
              "Condition 'm_cfg.is_object() is true' is not met: m_cfg.is_object() is false");
    EXPECT_EQ(reportOf([&] { KZ_ASSERT_FALSE(!m_cfg.is_object()); }),
              "Condition '!m_cfg.is_object() is false' is not met: !m_cfg.is_object() is true");
}

TEST(AssertReport, NullPointers)
{
    const float* first = nullptr;
    EXPECT_EQ(reportOf([&] { KZ_ASSERT_NE(first, nullptr); }), "Condition 'first != nullptr' is not met: first is 0");
    const unsigned char* bytes = nullptr;
    // A null unsigned char pointer adds nothing after "is ", so the expected text ends in a space,
    // unlike the float pointer's 0.
    EXPECT_EQ(reportOf([&] { KZ_ASSERT_NE(bytes, nullptr); }), "Condition 'bytes != nullptr' is not met: bytes is ");
}

TEST(AssertReport, LiteralsHaveNoColonPart)
{
    EXPECT_EQ(reportOf([] { KZ_ASSERT_EQ(1, 2) << "why"; }), "Condition '1 == 2' is not met. why");
    EXPECT_EQ(reportOf([] { KZ_ASSERT_FAIL() << "always"; }), "Condition 'false is true' is not met. always");
}

TEST(AssertReport, ThreeOperandsListValueLowHigh)
{
    // Here 0 <= 9 holds and 9 <= 5 does not. The condition reads low, value, high, but the values
    // are listed in argument order, v first.
    const int v = 9, low = 0, high = 5;
    EXPECT_EQ(reportOf([&] { KZ_ASSERT_LELE(v, low, high); }),
              "Condition 'low <= v <= high' is not met: v is 9, low is 0, high is 5");
}

TEST(AssertReport, FloatFormatting)
{
    const float small = 1e-7f, tenth = 0.1f, bound = 0.05f;
    EXPECT_EQ(reportOf([&] { KZ_ASSERT_LT(tenth, bound); }),
              "Condition 'tenth < bound' is not met: tenth is 0.1, bound is 0.05");
    EXPECT_EQ(reportOf([&] { KZ_ASSERT_LE(bound, small); }),
              "Condition 'bound <= small' is not met: bound is 0.05, small is 1e-07");
}

struct CompareCase {
    const char* name;
    bool passed;
};

TEST(AssertCompare, UsualArithmeticConversionsAndBounds)
{
    const size_t max_size = std::numeric_limits<size_t>::max();
    const size_t ten = 10;
    const int minus_one = -1;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Against a size_t, -1 converts to the largest size_t: 10 differs from it, the maximum equals
    // it, and the maximum is not greater than itself.
    const std::vector<CompareCase> cases = {
        {"size_t == -1 fails", KZ::AssertCheckResult<2>::CompareHelperEQ(ten, minus_one, "a", "b").passed},
        {"max size_t == -1 passes", KZ::AssertCheckResult<2>::CompareHelperEQ(max_size, minus_one, "a", "b").passed},
        {"max size_t > -1 fails", KZ::AssertCheckResult<2>::CompareHelperGT(max_size, minus_one, "a", "b").passed},
        {"NaN != NaN passes", KZ::AssertCheckResult<2>::CompareHelperNE(nan, nan, "a", "b").passed},
        {"LTLE at high passes", KZ::AssertCheckResult<3>::CompareHelperLTLE(5.0, 1, 5, "v", "l", "h").passed},
    };
    // Matched to the cases by index, so a case added or moved above needs the same change here.
    const std::vector<bool> expected = {false, true, false, true, true};
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].passed, expected[i]) << cases[i].name;
    }
    // The low bound is exclusive: 1 < 1.0 is false, whereas 5.0 <= 5 passed at the high end.
    EXPECT_FALSE(KZ::AssertCheckResult<3>::CompareHelperLTLE(1.0, 1, 5, "v", "l", "h").passed);
    EXPECT_FALSE(KZ::AssertCheckResult<2>::CompareHelperLT(nan, 1.0, "a", "b").passed);
}

TEST(AssertCompare, PassingCheckHasNoContext)
{
    const auto result = KZ::AssertCheckResult<2>::CompareHelperEQ(3, 3, "a", "b");
    EXPECT_TRUE(result.passed);
    EXPECT_EQ(result.context, nullptr);
    // Reading the context of a passing result must still work although the pointer is null, and
    // gives an empty operand name.
    EXPECT_EQ(result.contextGet().operands[0].first, "");
}

int softCheckedValue(int v)
{
    // The "%d" must reach the output unchanged, which shows that the message is not used as a
    // format string.
    KZ_SOFT_ASSERT_GT(v, 0) << "soft %d";
    return v * 2;
}

TEST(SoftAssert, ReportsAndCarriesOn)
{
    testing::internal::CaptureStdout();
    const int result = softCheckedValue(-3);
    const std::string out = testing::internal::GetCapturedStdout();
    // -3 * 2 shows that the statement after the failed check ran.
    EXPECT_EQ(result, -6);
    EXPECT_NE(out.find("Assertion failed: 'Condition 'v > 0' is not met: v is -3. soft %d'. test_assert.cpp: "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("softCheckedValue]"), std::string::npos) << out;
}

TEST(SoftAssert, MessageIsEvaluatedOnlyOnFailure)
{
    int evaluations = 0;
    auto count = [&] { return ++evaluations; };
    // Had the streamed expression run, count() would have raised evaluations to 1.
    KZ_SOFT_ASSERT_EQ(1, 1) << count();
    EXPECT_EQ(evaluations, 0);
}

}  // namespace
