// Waits that the waiting thread's check can end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kz_wait_interruption.h"

namespace {

using KZ::WaitInterruption;
using Clock = WaitInterruption::Clock;

TEST(WaitInterruption, TheCheckEndsAWaitWithoutLimitAndRunsWithTheLockReleased)
{
    std::mutex mutex;
    std::condition_variable never;
    int checks = 0;
    const WaitInterruption::Scope scope([&] {
        EXPECT_TRUE(mutex.try_lock()) << "the waiter's lock is released while the check runs";
        mutex.unlock();
        // The first two checks return and the wait goes on; the third throws, and the exception
        // leaves through wait(). A final count of 3 also shows that no check follows the throw.
        if (++checks == 3) {
            throw KZ::WaitInterrupted();
        }
    });
    std::unique_lock<std::mutex> lock(mutex);
    // With no deadline, no notification and a condition that is never true, the exception is the
    // only way out.
    EXPECT_THROW(WaitInterruption::wait(never, lock, Clock::time_point::max(), [] { return false; }),
                 KZ::WaitInterrupted);
    EXPECT_EQ(checks, 3);
}

TEST(WaitInterruption, ADeadlineStillEndsTheWaitAndWithoutACheckNothingRuns)
{
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(WaitInterruption::installed());
    WaitInterruption::check();  // nothing installed: nothing happens
    EXPECT_FALSE(
        WaitInterruption::wait(never, lock, Clock::now() + std::chrono::milliseconds(20), [] { return false; }));
    // With no check installed there is no reason to wake early, so the deadline comes back
    // unchanged.
    EXPECT_EQ(WaitInterruption::sliceEnd(Clock::time_point::max()), Clock::time_point::max());

    int checks = 0;
    const WaitInterruption::Scope scope([&] { ++checks; });
    EXPECT_TRUE(WaitInterruption::installed());
    EXPECT_FALSE(
        WaitInterruption::wait(never, lock, Clock::now() + std::chrono::milliseconds(250), [] { return false; }));
    // How many checks fit into 250 ms depends on scheduling, so only a lower bound is tested.
    EXPECT_GE(checks, 1);
    // sliceEnd() reads the clock itself, somewhere between these two readings. Its result must
    // therefore lie between before + kSlice and after + kSlice; an exact value cannot be expected.
    const Clock::time_point before = Clock::now();
    const Clock::time_point slice_end = WaitInterruption::sliceEnd(Clock::time_point::max());
    const Clock::time_point after = Clock::now();
    EXPECT_TRUE(slice_end >= before + WaitInterruption::kSlice && slice_end <= after + WaitInterruption::kSlice);
}

TEST(WaitInterruption, ScopesNestAndTheOuterCheckComesBack)
{
    int outer = 0;
    int inner = 0;
    const WaitInterruption::Scope outer_scope([&] { ++outer; });
    {
        const WaitInterruption::Scope inner_scope([&] { ++inner; });
        // The inner check replaces the outer one rather than adding to it: if both ran here, outer
        // would end at 2.
        WaitInterruption::check();
    }
    WaitInterruption::check();
    EXPECT_EQ(inner, 1);
    EXPECT_EQ(outer, 1);
}

TEST(WaitInterruption, OwnThreadsEndInnermostFirstEachOnceAndOnlyWhileTheyLive)
{
    std::vector<std::string> ended;
    WaitInterruption::ownThreadsEnd();  // none: nothing happens
    {
        const WaitInterruption::OwnThreads outer([&] { ended.push_back("outer"); });
        {
            const WaitInterruption::OwnThreads inner([&] { ended.push_back("inner"); });
            // One call ends both live registrations, inner first and then outer, although outer's
            // scope is still open.
            WaitInterruption::ownThreadsEnd();
            WaitInterruption::ownThreadsEnd();  // already ended: not again
        }
        const WaitInterruption::OwnThreads later([&] { ended.push_back("later"); });
        // outer is still in scope but was ended above, so this call adds only "later".
        WaitInterruption::ownThreadsEnd();
    }
    WaitInterruption::ownThreadsEnd();  // gone with their scopes
    EXPECT_EQ(ended, (std::vector<std::string>{"inner", "outer", "later"}));

    // Another thread's own threads are its own.
    const WaitInterruption::OwnThreads here([&] { ended.push_back("here"); });
    // The registration belongs to the thread that made it, so the new thread finds none and the
    // list stays at 3. The join comes before the size is read.
    std::thread([] { WaitInterruption::ownThreadsEnd(); }).join();
    EXPECT_EQ(ended.size(), 3u);
}

}  // namespace
