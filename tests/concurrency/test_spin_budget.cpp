// How long the waiters of one wait site spin: the budget learnt from what
// their spins achieved.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Utilities/kz_spin_wait.h"

namespace {

using namespace std::chrono_literals;
using KZ::SpinBudget;

// Each row: the budget a spin had, how it ended, the budget afterwards.
struct LearnCase {
    const char* name;
    std::chrono::nanoseconds budget;
    bool success;
    std::chrono::nanoseconds waited;  // for a success
    std::chrono::nanoseconds expected;
};

class SpinBudgetLearning : public ::testing::TestWithParam<LearnCase> {};

TEST_P(SpinBudgetLearning, FollowsTheOutcomeOfASpin)
{
    const LearnCase& row = GetParam();
    SpinBudget budget;
    // Brings the budget to the row's starting value through the public rules:
    // failures down to the floor, then late successes up.
    while (budget.current() > SpinBudget::kFloor) {
        budget.failed(budget.current());
    }
    while (budget.current() < row.budget) {
        budget.succeeded(budget.current(), budget.current());
    }
    ASSERT_EQ(budget.current(), row.budget);
    if (row.success) {
        budget.succeeded(row.budget, row.waited);
    } else {
        budget.failed(row.budget);
    }
    EXPECT_EQ(budget.current(), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SpinBudgetLearning,
    ::testing::Values(LearnCase{"LateSuccessDoubles", 4us, true, 3us, 8us},
                      LearnCase{"EarlySuccessKeeps", 4us, true, 1us, 4us},
                      LearnCase{"GrowthStopsAtTheCeiling", 32us, true, 30us, SpinBudget::kCeiling},
                      LearnCase{"FailureHalves", 8us, false, 0us, 4us},
                      LearnCase{"FailureStopsAtTheFloor", 1us, false, 0us, SpinBudget::kFloor}),
    [](const ::testing::TestParamInfo<LearnCase>& info) { return std::string(info.param.name); });

TEST(SpinBudget, StartsAtAFewMicrosecondsWithinItsBounds)
{
    const SpinBudget budget;
    EXPECT_EQ(budget.current(), SpinBudget::kStart);
    EXPECT_LE(SpinBudget::kFloor, SpinBudget::kStart);
    EXPECT_LE(SpinBudget::kStart, SpinBudget::kCeiling);
    EXPECT_LE(SpinBudget::kCeiling, std::chrono::nanoseconds(KZ::kSpinWaitLimit));
}

// A condition that never holds uses up the budget, which then halves; one
// cut short by the caller's own deadline teaches nothing. With one usable CPU
// nobody spins and nothing is learnt.
TEST(SpinBudget, AFailedSpinShrinksTheBudgetUnlessTheCallersDeadlineCutItShort)
{
    SpinBudget budget;
    int looks = 0;
    EXPECT_FALSE(KZ::spinUntil(budget, [&] { return ++looks < 0; }, std::chrono::steady_clock::now()));
    EXPECT_GE(looks, 1);
    EXPECT_EQ(budget.current(), SpinBudget::kStart);

    EXPECT_FALSE(KZ::spinUntil(budget, [] { return false; }));
    EXPECT_EQ(budget.current(), KZ::spinningPays() ? SpinBudget::kStart / 2 : SpinBudget::kStart);
}

TEST(SpinBudget, AConditionThatHoldsAtOnceNeedsNoSpinAndKeepsTheBudget)
{
    SpinBudget budget;
    int looks = 0;
    EXPECT_TRUE(KZ::spinUntil(budget, [&] { return ++looks > 0; }));
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(budget.current(), SpinBudget::kStart);
}

}  // namespace
