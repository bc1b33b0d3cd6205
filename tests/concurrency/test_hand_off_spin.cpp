// When a waiter for a hand-off spins (KZ::HandOffSpin): only while recent
// hand-offs came close together, and one waiter at a time. Checked by what
// the waiters see, never by how long anything took.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Utilities/kz_hand_off_spin.h"
#include "Utilities/kz_usable_cpus.h"

namespace {

using namespace std::chrono_literals;

const auto kFarAway = KZ::HandOffSpin::Clock::now() + 1h;

// Hand-offs back to back until the spin allows a waiter to spin: a thread
// preempted between two of them may see one gap too long, so it tries again.
void handOffsCloseTogether(KZ::HandOffSpin& spin)
{
    for (int attempt = 0; attempt < 100000 && spin.spinBudget().count() == 0; ++attempt) {
        for (int i = 0; i < 64; ++i) {
            spin.handedOver();
        }
    }
}

TEST(HandOffSpin, NoSpinBeforeAnyHandOff)
{
    const KZ::HandOffSpin spin;
    EXPECT_EQ(spin.spinBudget().count(), 0);
}

TEST(HandOffSpin, HandOffsCloseTogetherAllowABoundedSpin)
{
    KZ::HandOffSpin spin;
    handOffsCloseTogether(spin);
    EXPECT_GT(spin.spinBudget().count(), 0);
    EXPECT_LE(spin.spinBudget(), KZ::kSpinWaitLimit);
}

// Once the hand-offs have stopped for longer than a spin would pay, a waiter
// sleeps at once, however close together they came before.
TEST(HandOffSpin, NoSpinOnceTheHandOffsHaveStopped)
{
    KZ::HandOffSpin spin;
    handOffsCloseTogether(spin);
    std::this_thread::sleep_for(2 * KZ::kSpinPaysBelow);
    EXPECT_EQ(spin.spinBudget().count(), 0);
    int looks = 0;
    EXPECT_FALSE(spin.spin([&] { return ++looks > 1000; }, kFarAway));
    EXPECT_EQ(looks, 1);
}

// Hand-offs that come far apart leave waiters asleep even right after one:
// the recent gaps, not only the last one, decide.
TEST(HandOffSpin, NoSpinWhileHandOffsComeFarApart)
{
    KZ::HandOffSpin spin;
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(2 * KZ::kSpinPaysBelow);
        spin.handedOver();
        EXPECT_EQ(spin.spinBudget().count(), 0) << "after hand-off " << i;
    }
}

TEST(HandOffSpin, ASpinEndsWhenItsConditionHolds)
{
    KZ::HandOffSpin spin;
    int looks = 0;
    EXPECT_TRUE(spin.spin([&] { return ++looks == 1; }, kFarAway));
    EXPECT_EQ(looks, 1);
    EXPECT_FALSE(spin.spinnerPresent());
}

// A second waiter arriving while one spins looks once and leaves to sleep.
// The first waiter is held inside its spin by its own condition, so nothing
// depends on timing; an attempt where it was not allowed to spin (preempted
// past the hand-offs' gap) is made again.
TEST(HandOffSpin, OneWaiterSpinsAtATime)
{
    if (KZ::usableCpuCount() < 2) {
        GTEST_SKIP() << "with one usable processor nobody spins";
    }
    KZ::HandOffSpin spin;
    bool checked = false;
    for (int attempt = 0; attempt < 1000 && !checked; ++attempt) {
        std::atomic<int> first_look{0};  // 1: while spinning, 2: without a spin
        std::atomic<bool> release{false};
        std::thread first([&] {
            handOffsCloseTogether(spin);
            spin.spin(
                [&] {
                    if (first_look.load() == 0) {
                        first_look.store(spin.spinnerPresent() ? 1 : 2);
                        while (first_look.load() == 1 && !release.load()) {
                            std::this_thread::yield();
                        }
                    }
                    return true;
                },
                kFarAway);
        });
        while (first_look.load() == 0) {
            std::this_thread::yield();
        }
        if (first_look.load() == 1) {
            checked = true;
            EXPECT_TRUE(spin.spinnerPresent());
            handOffsCloseTogether(spin);  // the second waiter finds the spin allowed but taken
            int second_looks = 0;
            EXPECT_FALSE(spin.spin([&] { return ++second_looks > 1000; }, kFarAway));
            EXPECT_EQ(second_looks, 1) << "a second waiter spun beside the first";
        }
        release.store(true);
        first.join();
        EXPECT_FALSE(spin.spinnerPresent());
    }
    EXPECT_TRUE(checked) << "the first waiter never got to spin";
}

// Of the process's threads, one fewer than its usable CPUs spin at a time:
// the thread waited for needs one to run on.
TEST(SpinningThreads, LeaveOneUsableCpuFree)
{
    const unsigned cpus = KZ::usableCpuCount();
    std::vector<std::unique_ptr<KZ::SpinningThreads::Turn>> turns;
    for (unsigned i = 0; i < cpus + 2; ++i) {
        turns.push_back(std::make_unique<KZ::SpinningThreads::Turn>());
    }
    unsigned granted = 0;
    for (const auto& turn : turns) {
        granted += turn->granted() ? 1 : 0;
    }
    EXPECT_EQ(granted, cpus - 1);
    EXPECT_EQ(KZ::SpinningThreads::now(), cpus - 1);
    turns.clear();
    EXPECT_EQ(KZ::SpinningThreads::now(), 0u);
    EXPECT_EQ(KZ::SpinningThreads::Turn().granted(), cpus > 1);
}

}  // namespace
