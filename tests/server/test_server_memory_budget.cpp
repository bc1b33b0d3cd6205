// The task servers' memory budget: takes within the limit, a line of waiting
// takers served in order, frames larger than the limit, takers that hold the
// first inputs of their frame, withdrawing and closing, grants that come
// between two slices of a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "Core/kz_server_memory_budget.h"

namespace {

using KZ::ServerMemoryBudget;
using Share = ServerMemoryBudget::Share;
using namespace std::chrono_literals;

// A request that had to wait, and the share it got once let in.
struct Waiter {
    std::shared_ptr<ServerMemoryBudget::Request> request;
    std::shared_ptr<Share> share = std::make_shared<Share>();
    std::shared_ptr<bool> granted = std::make_shared<bool>(false);
};

// Takes bytes that must be had at once.
Share takeNow(ServerMemoryBudget& budget, uint64_t bytes, uint64_t own = 0)
{
    Share share;
    std::shared_ptr<ServerMemoryBudget::Request> request;
    EXPECT_TRUE(budget.take(bytes, own, &share, [](Share&&) {}, &request)) << bytes << " bytes had to wait";
    return share;
}

// Takes bytes that must wait for room.
Waiter takeLater(ServerMemoryBudget& budget, uint64_t bytes, uint64_t own = 0)
{
    Waiter waiter;
    Share share;
    const bool at_once = budget.take(
        bytes, own, &share,
        [share = waiter.share, granted = waiter.granted](Share&& given) {
            *share = std::move(given);
            *granted = true;
        },
        &waiter.request);
    EXPECT_FALSE(at_once) << bytes << " bytes were taken at once";
    return waiter;
}

TEST(ServerMemoryBudget, TakesWithinTheLimitAndGivesBackWhenSharesGo)
{
    const auto budget = ServerMemoryBudget::create(100);
    Share first = takeNow(*budget, 60);
    Share second = takeNow(*budget, 40);
    EXPECT_EQ(budget->held(), 100u);
    {
        // Results are added whatever is held.
        const Share result = budget->add(500);
        EXPECT_EQ(budget->held(), 600u);
    }
    Share merged = std::move(first);
    merged.merge(std::move(second));
    EXPECT_EQ(merged.bytes(), 100u);
    EXPECT_EQ(first.bytes() + second.bytes(), 0u);
    EXPECT_EQ(budget->held(), 100u);
    merged.reset();
    EXPECT_EQ(budget->held(), 0u);
}

TEST(ServerMemoryBudget, WaitersAreLetInInTheOrderTheyCame)
{
    const auto budget = ServerMemoryBudget::create(100);
    Share held = takeNow(*budget, 90);
    Waiter large = takeLater(*budget, 80);
    Waiter small = takeLater(*budget, 5);  // would fit now, but waits behind the large one
    EXPECT_FALSE(*large.granted);
    EXPECT_FALSE(*small.granted);

    held.reset();
    EXPECT_TRUE(*large.granted);
    EXPECT_TRUE(*small.granted);
    EXPECT_EQ(large.share->bytes(), 80u);
    EXPECT_EQ(small.share->bytes(), 5u);
    EXPECT_EQ(budget->held(), 85u);
    EXPECT_FALSE(budget->withdraw(large.request)) << "a granted request cannot be withdrawn";
}

TEST(ServerMemoryBudget, AFrameLargerThanTheLimitGoesInOnceNothingElseIsHeld)
{
    const auto budget = ServerMemoryBudget::create(100);
    Share other = takeNow(*budget, 10);
    Waiter huge = takeLater(*budget, 1000);
    {
        const Share result = budget->add(50);  // comes and goes: 10 still held
    }
    EXPECT_FALSE(*huge.granted);
    other.reset();
    ASSERT_TRUE(*huge.granted);
    EXPECT_EQ(budget->held(), 1000u);

    // With nothing held, a large one goes in at once.
    huge.share->reset();
    EXPECT_EQ(takeNow(*budget, 5000).bytes(), 5000u);
}

// A frame of several inputs: its first inputs are held until the rest has
// been read, so they must never make the rest wait for ever.
TEST(ServerMemoryBudget, TheEarlierInputsOfAFrameNeverMakeItsNextInputWait)
{
    const auto budget = ServerMemoryBudget::create(100);
    {
        // One taker: its first input alone is held.
        Share first_input = takeNow(*budget, 80);
        Share second_input = takeNow(*budget, 80, 80);
    }
    // Two takers, each holding its first input and waiting for its second:
    // once everything held is such first inputs, the head goes in.
    Share a_first = takeNow(*budget, 50);
    Share b_first = takeNow(*budget, 50);
    Waiter a_second = takeLater(*budget, 60, 50);  // b's first input is held too
    Waiter b_second = takeLater(*budget, 60, 50);
    EXPECT_TRUE(*a_second.granted);
    EXPECT_FALSE(*b_second.granted) << "a's frame goes first, and gives its bytes back after";
    a_first.reset();
    a_second.share->reset();
    EXPECT_TRUE(*b_second.granted);
}

TEST(ServerMemoryBudget, AWithdrawnRequestIsNeverGrantedAndThoseBehindItGo)
{
    const auto budget = ServerMemoryBudget::create(100);
    Share held = takeNow(*budget, 50);
    Waiter blocked = takeLater(*budget, 90);
    Waiter behind = takeLater(*budget, 40);
    ASSERT_FALSE(*behind.granted);
    EXPECT_TRUE(budget->withdraw(blocked.request));
    EXPECT_TRUE(*behind.granted);
    held.reset();
    EXPECT_FALSE(*blocked.granted);
    EXPECT_EQ(budget->held(), 40u);
}

// A taker keeps its request while the request's callback may keep the
// taker: a request that will never be granted lets its callback go, or the
// two would keep each other for ever.
TEST(ServerMemoryBudget, ARequestThatWillNeverBeGrantedLetsItsCallbackGo)
{
    const auto budget = ServerMemoryBudget::create(100);
    const Share held = takeNow(*budget, 100);
    Waiter withdrawn = takeLater(*budget, 10);
    Waiter closed = takeLater(*budget, 10);
    ASSERT_GT(withdrawn.granted.use_count(), 1);
    ASSERT_GT(closed.granted.use_count(), 1);
    EXPECT_TRUE(budget->withdraw(withdrawn.request));
    EXPECT_EQ(withdrawn.granted.use_count(), 1) << "after withdraw";
    budget->close();
    EXPECT_EQ(closed.granted.use_count(), 1) << "after close";
    EXPECT_FALSE(*closed.granted);
}

TEST(ServerMemoryBudget, WaitingOnAThreadEndsWhenGrantedWhenTheTakerLeavesAndWhenClosed)
{
    const auto budget = ServerMemoryBudget::create(100);
    Share held = takeNow(*budget, 100);

    // Granted once room comes back.
    std::promise<void> waiting;
    auto granted = std::async(std::launch::async, [&] {
        Share share;
        waiting.set_value();
        const bool taken = budget->takeWaiting(30, 0, &share, [] { return false; }, 10ms);
        return taken ? share.bytes() : 0;
    });
    waiting.get_future().wait();
    std::this_thread::sleep_for(50ms);  // most likely waiting by now; correct either way
    held.reset();
    EXPECT_EQ(granted.get(), 30u);
    EXPECT_EQ(budget->held(), 0u);

    // The taker leaves: the wait ends without a share.
    held = takeNow(*budget, 100);
    std::atomic<bool> gone{false};
    auto left = std::async(std::launch::async, [&] {
        Share share;
        return budget->takeWaiting(30, 0, &share, [&gone] { return gone.load(); }, 10ms);
    });
    gone = true;
    EXPECT_FALSE(left.get());

    // The budget closes: waits end, takes fail, shares still go back.
    auto closed = std::async(std::launch::async, [&] {
        Share share;
        return budget->takeWaiting(30, 0, &share, [] { return false; }, 10ms);
    });
    budget->close();
    EXPECT_FALSE(closed.get());
    Share after;
    std::shared_ptr<ServerMemoryBudget::Request> request;
    EXPECT_FALSE(budget->take(1, 0, &after, [](Share&&) {}, &request));
    EXPECT_FALSE(request) << "a closed budget queues nobody";
    held.reset();
    EXPECT_EQ(budget->held(), 0u);
}

// The room comes back after a slice of the wait timed out and before the
// taker is asked whether it is still there: the grant is the taker's, not a
// reason to end its wait empty-handed.
TEST(ServerMemoryBudget, AGrantBetweenTwoSlicesOfAWaitIsKept)
{
    const auto budget = ServerMemoryBudget::create(100);
    Share held = takeNow(*budget, 100);
    Share share;
    const bool taken = budget->takeWaiting(
        30, 0, &share,
        [&held] {
            held.reset();  // grants the waiting request on this very thread
            return false;
        },
        1ms);
    EXPECT_TRUE(taken);
    EXPECT_EQ(share.bytes(), 30u);
    EXPECT_EQ(budget->held(), 30u);

    // A taker that left gives such a grant back.
    held = takeNow(*budget, 70);
    const bool left = budget->takeWaiting(
        30, 0, &share,
        [&held] {
            held.reset();
            return true;
        },
        1ms);
    EXPECT_FALSE(left);
    EXPECT_EQ(budget->held(), 30u) << "only the first share is held";
}

// A stopping server closes its budget: the frames it has received and that
// fit still go in (they get their results), nothing waits for room.
TEST(ServerMemoryBudget, AClosedBudgetLetsInWhatFitsAndNothingWaits)
{
    const auto budget = ServerMemoryBudget::create(100);
    const Share before = takeNow(*budget, 50);
    budget->close();
    const Share fits = takeNow(*budget, 30);
    EXPECT_EQ(budget->held(), 80u);

    Share refused;
    std::shared_ptr<ServerMemoryBudget::Request> request;
    EXPECT_FALSE(budget->take(30, 0, &refused, [](Share&&) {}, &request));
    EXPECT_FALSE(request);
    EXPECT_FALSE(budget->takeWaiting(30, 0, &refused, [] { return false; }, 1ms));
    EXPECT_EQ(refused.bytes(), 0u);

    Share waited;
    EXPECT_TRUE(budget->takeWaiting(20, 0, &waited, [] { return false; }, 1ms));
    EXPECT_EQ(budget->held(), 100u);
}

}  // namespace
