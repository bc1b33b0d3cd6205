// When a waiter in a line (a fair lock's turn) stops spinning: on a clock of
// the test's own that moves one microsecond per reading, so that the rules are
// checked without depending on how busy the host is.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "Utilities/kz_spin_wait.h"

namespace {

using namespace std::chrono_literals;

struct SteppingClock {
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;
    static time_point now()
    {
        current += 1us;
        return current;
    }
    static time_point current;
};

SteppingClock::time_point SteppingClock::current{};

class LineSpin : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!KZ::spinningPays()) {
            GTEST_SKIP() << "with one usable processor a waiter never spins";
        }
        m_start = SteppingClock::current;
    }

    // Time on the test's clock since the spin began.
    std::chrono::microseconds elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(SteppingClock::current - m_start);
    }

    // Spins on a line whose position moves on at each look while moving()
    // says so, until done() holds.
    template <typename Moving, typename Done>
    bool spin(Moving moving, Done done)
    {
        uint64_t position = 0;
        return KZ::spinWhileLineMoves<SteppingClock>([&] { return done(elapsed()); },
                                                     [&] { return moving(elapsed()) ? ++position : position; });
    }

private:
    SteppingClock::time_point m_start;
};

const auto never = [](std::chrono::microseconds) { return false; };

TEST_F(LineSpin, ALineThatStandsStillIsLeftAfterTheStallLimit)
{
    EXPECT_FALSE(spin(never, never));
    EXPECT_GE(elapsed(), KZ::kLineStallLimit);
    EXPECT_LT(elapsed(), KZ::kLineStallLimit + 5us);
}

TEST_F(LineSpin, ALineThatKeepsMovingIsWatchedUpToTheSpinLimit)
{
    EXPECT_FALSE(spin([](std::chrono::microseconds) { return true; }, never));
    EXPECT_GE(elapsed(), KZ::kSpinWaitLimit);
    EXPECT_LT(elapsed(), KZ::kSpinWaitLimit + 5us);
}

TEST_F(LineSpin, ATurnThatComesWhileTheLineMovesIsTaken)
{
    const auto late = 3 * KZ::kLineStallLimit;
    EXPECT_TRUE(spin([](std::chrono::microseconds) { return true; },
                     [late](std::chrono::microseconds now) { return now >= late; }));
    EXPECT_LT(elapsed(), KZ::kSpinWaitLimit);
}

TEST_F(LineSpin, ALineThatStopsIsLeftTheStallLimitAfterItsLastMove)
{
    const auto stops = 2 * KZ::kLineStallLimit;
    EXPECT_FALSE(spin([stops](std::chrono::microseconds now) { return now < stops; }, never));
    EXPECT_GE(elapsed(), stops + KZ::kLineStallLimit);
    EXPECT_LT(elapsed(), stops + KZ::kLineStallLimit + 5us);
}

}  // namespace
