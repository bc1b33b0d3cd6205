// The task servers' memory budget: takes within the limit, a line of waiting
// takers served in order, frames larger than the limit, takers that hold the
// first inputs of their frame, withdrawing and closing, grants that come
// between two slices of a wait; and each peer's share of it, whose takers
// wait in a line of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Takes bytes that must be had at once (for peer, when given).
Share takeNow(ServerMemoryBudget& budget, uint64_t bytes, uint64_t own = 0,
              const ServerMemoryBudget::Peer* peer = nullptr)
{
    Share share;
    std::shared_ptr<ServerMemoryBudget::Request> request;
    EXPECT_TRUE(budget.take(bytes, own, &share, [](Share&&) {}, &request, peer)) << bytes << " bytes had to wait";
    return share;
}

// Takes bytes that must wait for room.
Waiter takeLater(ServerMemoryBudget& budget, uint64_t bytes, uint64_t own = 0,
                 const ServerMemoryBudget::Peer* peer = nullptr)
{
    Waiter waiter;
    Share share;
    const bool at_once = budget.take(
        bytes, own, &share,
        [share = waiter.share, granted = waiter.granted](Share&& given) {
            *share = std::move(given);
            *granted = true;
        },
        &waiter.request, peer);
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

TEST(ServerMemoryBudget, WaitersThatDoNotFitAreLetInInTheOrderTheyCame)
{
    const auto budget = ServerMemoryBudget::create(100);
    Share held = takeNow(*budget, 90);
    Waiter large = takeLater(*budget, 80);
    Waiter medium = takeLater(*budget, 30);
    EXPECT_FALSE(*large.granted);
    EXPECT_FALSE(*medium.granted);

    held.reset();
    EXPECT_TRUE(*large.granted);
    EXPECT_FALSE(*medium.granted) << "a later waiter went before the head and took its room";
    EXPECT_EQ(large.share->bytes(), 80u);
    large.share->reset();
    EXPECT_TRUE(*medium.granted);
    EXPECT_EQ(budget->held(), 30u);
    EXPECT_FALSE(budget->withdraw(large.request)) << "a granted request cannot be withdrawn";
}

// No waiter holds back a take that fits beside what is held: it goes past
// the head of the line within the room the head cannot use yet. Room given
// back while the head waits is set aside for it, so a large waiter is never
// starved by small takes that keep coming; and a peer at its share still
// waits in its own line, however much room the server has.
TEST(ServerMemoryBudget, ATakeThatFitsGoesPastAWaiterThatDoesNotAndTheWaiterStillGoesIn)
{
    enum class Act {
        Take,     // takes bytes for who: at once (expected) or it waits
        Give,     // the named take gives its bytes back
        Granted,  // whether the named waiter has got its share (expected)
        Withdraw, // the named waiter leaves
    };
    struct Step {
        Act act;
        const char* name;
        char who = 0;  // the peer ('a' to 'd'), 0 for none
        uint64_t bytes = 0;
        bool expected = false;
    };
    struct Case {
        const char* name;
        uint64_t limit, share;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a small take goes past a large waiter within the room it cannot use",
         100,
         100,
         {{Act::Take, "held", 'a', 70, true},
          {Act::Take, "large", 'b', 50, false},
          {Act::Take, "small", 'c', 20, true},
          {Act::Take, "second", 'd', 10, true},
          {Act::Take, "third", 'c', 20, false},
          // Room given back while the head waits is the head's.
          {Act::Give, "small"},
          {Act::Granted, "third", 0, 0, false},
          {Act::Give, "held"},
          {Act::Granted, "large", 0, 0, true},
          {Act::Granted, "third", 0, 0, true}}},
        {"a waiter that joins the server's line goes past its head when it fits",
         100,
         40,
         {{Act::Take, "c1", 'c', 40, true},
          {Act::Take, "a1", 'a', 30, true},
          {Act::Take, "large", 'd', 40, false},
          {Act::Take, "a-large", 'a', 30, false},
          // The peer's own line keeps its order: only the peer waits for it.
          {Act::Take, "a-small", 'a', 5, false},
          {Act::Withdraw, "a-large"},
          {Act::Granted, "a-small", 0, 0, true},
          {Act::Granted, "large", 0, 0, false},
          {Act::Give, "c1"},
          {Act::Granted, "large", 0, 0, true}}},
        {"small takes that keep coming never starve the large waiter",
         100,
         100,
         {{Act::Take, "b1", 'b', 30, true},
          {Act::Take, "b2", 'b', 30, true},
          {Act::Take, "b3", 'b', 30, true},
          {Act::Take, "large", 'a', 50, false},
          {Act::Take, "c1", 'c', 10, true},
          {Act::Give, "b1"},
          {Act::Take, "c2", 'c', 10, false},
          {Act::Take, "d1", 'd', 10, false},
          {Act::Granted, "large", 0, 0, false},
          {Act::Give, "b2"},
          {Act::Granted, "large", 0, 0, true},
          {Act::Granted, "c2", 0, 0, true},
          {Act::Granted, "d1", 0, 0, false},
          {Act::Give, "c1"},
          {Act::Granted, "d1", 0, 0, true}}},
        {"a peer at its share waits in its line while others go past the head",
         100,
         40,
         {{Act::Take, "a1", 'a', 35, true},
          {Act::Take, "c1", 'c', 40, true},
          {Act::Take, "large", 'd', 40, false},
          {Act::Take, "a2", 'a', 10, false},
          {Act::Take, "b1", 'b', 10, true},
          {Act::Granted, "a2", 0, 0, false},
          {Act::Give, "c1"},
          {Act::Granted, "large", 0, 0, true},
          {Act::Granted, "a2", 0, 0, false},
          {Act::Give, "a1"},
          {Act::Granted, "a2", 0, 0, true}}},
        {"a take of no peer goes past the head too, and a frame larger than the limit still goes in",
         100,
         100,
         {{Act::Take, "held", 'a', 60, true},
          {Act::Take, "huge", 0, 500, false},
          {Act::Take, "small", 0, 40, true},
          {Act::Take, "more", 'b', 1, false},
          {Act::Give, "held"},
          {Act::Granted, "huge", 0, 0, false},
          {Act::Give, "small"},
          {Act::Granted, "huge", 0, 0, true},
          {Act::Granted, "more", 0, 0, false},
          {Act::Give, "huge"},
          {Act::Granted, "more", 0, 0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto budget = ServerMemoryBudget::create(c.limit, c.share);
        std::map<char, std::shared_ptr<ServerMemoryBudget::Peer>> peers;
        for (const char who : {'a', 'b', 'c', 'd'}) {
            peers[who] = budget->peer(std::string("10.0.0.") + std::to_string(who - 'a' + 1));
        }
        std::map<std::string, Share> at_once;
        std::map<std::string, Waiter> waiters;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.name);
            switch (step.act) {
            case Act::Take: {
                Waiter waiter;
                Share share;
                const bool taken = budget->take(
                    step.bytes, 0, &share,
                    [given = waiter.share, granted = waiter.granted](Share&& arrived) {
                        *given = std::move(arrived);
                        *granted = true;
                    },
                    &waiter.request, step.who == 0 ? nullptr : peers[step.who].get());
                EXPECT_EQ(taken, step.expected) << step.bytes << " bytes";
                if (taken) {
                    at_once[step.name] = std::move(share);
                } else {
                    waiters[step.name] = std::move(waiter);
                }
                break;
            }
            case Act::Give:
                if (at_once.count(step.name) != 0) {
                    at_once[step.name].reset();
                } else if (*waiters[step.name].granted) {
                    waiters[step.name].share->reset();
                } else {
                    ADD_FAILURE() << "gives back what it never got";
                }
                break;
            case Act::Granted:
            case Act::Withdraw:
                if (waiters.count(step.name) == 0) {
                    ADD_FAILURE() << "took at once";
                } else if (step.act == Act::Granted) {
                    EXPECT_EQ(*waiters[step.name].granted, step.expected);
                } else {
                    EXPECT_TRUE(budget->withdraw(waiters[step.name].request));
                }
                break;
            }
        }
        // Whatever is left is given back, and the budget holds nothing.
        at_once.clear();
        for (auto& waiter : waiters) {
            budget->withdraw(waiter.second.request);
            waiter.second.share->reset();
        }
        EXPECT_EQ(budget->held(), 0u);
    }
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
    // A take past it, within the room it cannot use; what that gives back
    // is set aside for it, so the next one waits behind it.
    takeNow(*budget, 30).reset();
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

// ---------------------------------------------------------------- whose wait it is

// A request's wait counts towards its deadline only while it is its own
// peer's: its peer's share is full, or everything that holds the budget waits
// itself (requests that hold part of their room and wait on each other). A
// wait for room that another peer's results hold, which move, does not.
TEST(ServerMemoryBudget, ARequestsWaitCountsOnlyWhileItIsItsOwnPeers)
{
    const auto budget = ServerMemoryBudget::create(100, 60);
    const auto a = budget->peer("10.0.0.1");
    const auto b = budget->peer("10.0.0.2");
    const auto c = budget->peer("10.0.0.3");
    const auto request = [&budget](uint64_t bytes, const Share& held, const ServerMemoryBudget::Peer* peer) {
        Waiter waiter;
        Share share;
        EXPECT_FALSE(budget->take(
            bytes, held.bytes(), &share, [granted = waiter.granted](Share&&) { *granted = true; }, &waiter.request,
            peer, ServerMemoryBudget::Keeping::Passing, ServerMemoryBudget::Taker::Request))
            << bytes << " bytes were taken at once";
        return waiter;
    };

    // Behind another peer's result: the wait moves.
    Share c_result = budget->add(50, c.get());
    Share a_body = budget->add(40, a.get());
    const Waiter a_more = request(15, a_body, a.get());
    EXPECT_FALSE(budget->waitCounts(a_more.request)) << "a wait behind another peer's result counted";

    // Its own peer's share full: the wait is its own.
    Share b_result = budget->add(5, b.get());
    Share b_body = budget->add(50, b.get());  // past the limit: results and first bytes never wait
    const Waiter b_more = request(10, b_body, b.get());
    EXPECT_TRUE(budget->waitCounts(b_more.request)) << "a wait behind its own peer's share did not count";

    // Once all that holds the budget is requests that wait, nothing moves.
    c_result.reset();
    b_result.reset();
    EXPECT_FALSE(*a_more.granted);
    EXPECT_TRUE(budget->waitCounts(a_more.request)) << "requests that wait on each other did not count";
    EXPECT_TRUE(budget->waitCounts(b_more.request));

    // One ends at its deadline, and the other goes in.
    EXPECT_TRUE(budget->withdraw(b_more.request));
    b_body.reset();
    EXPECT_TRUE(*a_more.granted);
    EXPECT_FALSE(budget->waitCounts(a_more.request)) << "a wait that has ended counts";
}

// ---------------------------------------------------------------- peers' shares

// A peer at its share waits in a line of its own: others, even those that
// came later, go on at once.
TEST(ServerMemoryBudget, APeerAtItsShareWaitsWithoutMakingOthersWait)
{
    const auto budget = ServerMemoryBudget::create(100, 40);
    const auto a = budget->peer("10.0.0.1");
    const auto b = budget->peer("10.0.0.2");
    Share a_held = takeNow(*budget, 30, 0, a.get());
    Waiter a_more = takeLater(*budget, 20, 0, a.get());
    EXPECT_EQ(takeNow(*budget, 25, 0, b.get()).bytes(), 25u) << "another peer waited behind the first";
    EXPECT_EQ(takeNow(*budget, 25).bytes(), 25u) << "a taker of no peer waited behind the first";
    EXPECT_EQ(budget->held("10.0.0.1"), 30u);
    EXPECT_FALSE(*a_more.granted);

    a_held.reset();
    ASSERT_TRUE(*a_more.granted);
    EXPECT_EQ(budget->held("10.0.0.1"), 20u);
    EXPECT_EQ(budget->held(), 20u);
}

// Results are added for their peer without waiting, and count against its
// share: its frames wait until they have gone.
TEST(ServerMemoryBudget, APeersResultsCountInItsShare)
{
    const auto budget = ServerMemoryBudget::create(100, 40);
    const auto a = budget->peer("10.0.0.1");
    Share result = budget->add(35, a.get());
    Share other_result = budget->add(50);
    EXPECT_EQ(budget->held("10.0.0.1"), 35u);
    EXPECT_EQ(budget->held(), 85u);
    Waiter frame = takeLater(*budget, 10, 0, a.get());
    result.reset();
    EXPECT_TRUE(*frame.granted);
    EXPECT_EQ(budget->held("10.0.0.1"), 10u);
}

// A peer's frame larger than its share goes in once the peer holds nothing
// else (but the frame's own earlier bytes), as a frame larger than the whole
// limit does once the server holds nothing else.
TEST(ServerMemoryBudget, AFrameLargerThanItsPeersShareGoesInOnceThePeerHoldsNothingElse)
{
    const auto budget = ServerMemoryBudget::create(100, 40);
    const auto a = budget->peer("10.0.0.1");
    const auto b = budget->peer("10.0.0.2");
    Share a_other = takeNow(*budget, 10, 0, a.get());
    Waiter large = takeLater(*budget, 60, 0, a.get());
    const Share b_held = takeNow(*budget, 20, 0, b.get());
    a_other.reset();
    ASSERT_TRUE(*large.granted);
    EXPECT_EQ(budget->held("10.0.0.1"), 60u);
    large.share->reset();

    // The frame's earlier inputs never make the rest wait.
    Share first_input = takeNow(*budget, 30, 0, a.get());
    Share second_input = takeNow(*budget, 30, 30, a.get());
    EXPECT_EQ(budget->held("10.0.0.1"), 60u);
}

// What a frame takes past its peer's share takes no room from the other
// peers: they go on beside it, and the server goes past its limit by that
// frame. One peer at a time goes past its share; the next such frame waits
// in its own peer's line, where it makes nobody else wait.
TEST(ServerMemoryBudget, OnePeerAtATimeGoesPastItsShareTakingNoRoomOfTheOthers)
{
    const auto budget = ServerMemoryBudget::create(200, 40);
    const auto a = budget->peer("10.0.0.1");
    const auto b = budget->peer("10.0.0.2");
    const auto c = budget->peer("10.0.0.3");
    Share huge = takeNow(*budget, 250, 0, a.get());  // a holds nothing else
    const Share b_frame = takeNow(*budget, 40, 0, b.get());
    const Share c_frame = takeNow(*budget, 20, 0, c.get());
    EXPECT_EQ(budget->held(), 310u);
    Waiter b_large = takeLater(*budget, 60, 40, b.get());  // the rest of b's frame: b holds nothing else
    EXPECT_FALSE(*b_large.granted) << "a second peer went past its share";
    EXPECT_EQ(takeNow(*budget, 10, 0, c.get()).bytes(), 10u) << "a peer waited behind a frame past a share";

    huge.reset();
    ASSERT_TRUE(*b_large.granted);
    EXPECT_EQ(budget->held("10.0.0.2"), 100u);
}

// Room a peer's request waits for in the server's line counts against the
// peer's share: a second request of the peer that would pass the share
// waits in the peer's line, and a later peer goes before it.
TEST(ServerMemoryBudget, RoomPromisedToAPeerCountsInItsShare)
{
    const auto budget = ServerMemoryBudget::create(100, 40);
    const auto a = budget->peer("10.0.0.1");
    const auto b = budget->peer("10.0.0.2");
    Share full = takeNow(*budget, 100);
    Waiter a_first = takeLater(*budget, 30, 0, a.get());
    Waiter a_second = takeLater(*budget, 30, 0, a.get());
    Waiter b_first = takeLater(*budget, 5, 0, b.get());
    full.reset();
    EXPECT_TRUE(*a_first.granted);
    EXPECT_TRUE(*b_first.granted);
    EXPECT_FALSE(*a_second.granted) << "the peer passed its share";
    EXPECT_EQ(budget->held("10.0.0.1"), 30u);
    a_first.share->reset();
    EXPECT_TRUE(*a_second.granted);
}

// A peer's place goes once nothing of it is left, with its requests
// withdrawn or dropped: a withdrawn request lets those behind it in its
// peer's line go, and a close drops those lines too.
TEST(ServerMemoryBudget, APeersLineAndPlaceGoWithItsRequestsAndShares)
{
    const auto budget = ServerMemoryBudget::create(100, 40);
    auto a = budget->peer("10.0.0.1");
    Share held = takeNow(*budget, 30, 0, a.get());
    Waiter blocked = takeLater(*budget, 30, 0, a.get());
    Waiter behind = takeLater(*budget, 5, 0, a.get());
    EXPECT_FALSE(*behind.granted) << "a peer's line keeps its order";
    EXPECT_TRUE(budget->withdraw(blocked.request));
    EXPECT_TRUE(*behind.granted);

    Waiter closed = takeLater(*budget, 30, 0, a.get());
    ASSERT_GT(closed.granted.use_count(), 1);
    budget->close();
    EXPECT_EQ(closed.granted.use_count(), 1) << "a close kept the callback of a request in a peer's line";
    EXPECT_FALSE(*closed.granted);

    a.reset();
    EXPECT_EQ(budget->held("10.0.0.1"), 35u) << "the shares still count for the peer";
    held.reset();
    behind.share->reset();
    EXPECT_EQ(budget->held("10.0.0.1"), 0u);
    EXPECT_EQ(budget->held(), 0u);
    // A new place of the same address starts empty, with the whole share.
    const auto again = budget->peer("10.0.0.1");
    EXPECT_EQ(takeNow(*budget, 40, 0, again.get()).bytes(), 40u);
}

// ---------------------------------------------------------------- one budget per process

// The servers of one process take from one budget: an address has one share
// in all of them, a server that stops ends only its own takers' waits, and
// servers of other limits get a budget of their own.
TEST(ServerMemoryBudget, TheServersOfOneProcessShareOneBudget)
{
    // Limits no other test of this process uses.
    constexpr uint64_t kLimit = 1000003;
    constexpr uint64_t kShare = 400;
    auto tcp = ServerMemoryBudget::processShared(kLimit, kShare);
    const auto http = ServerMemoryBudget::processShared(kLimit, kShare);
    auto tcp_peer = tcp->peer("10.0.0.1");
    const auto http_peer = http->peer("10.0.0.1");
    Share tcp_held = takeNow(*tcp, 300, 0, tcp_peer.get());
    EXPECT_EQ(http->held("10.0.0.1"), 300u) << "the other server does not see what the address holds";
    EXPECT_EQ(http->held(), 300u);

    Waiter tcp_waits = takeLater(*tcp, 200, 0, tcp_peer.get());
    Waiter http_waits = takeLater(*http, 200, 0, http_peer.get());
    EXPECT_FALSE(*http_waits.granted) << "the address took a second share through the other server";
    const auto other_limits = ServerMemoryBudget::processShared(kLimit, kShare / 2);
    EXPECT_EQ(takeNow(*other_limits, 200, 0, other_limits->peer("10.0.0.1").get()).bytes(), 200u)
        << "servers of other limits share a budget";

    // The first server stops: its taker's wait ends, the other's goes on.
    tcp->close();
    EXPECT_EQ(tcp_waits.granted.use_count(), 1) << "a close kept the callback of its own request";
    EXPECT_FALSE(*tcp_waits.granted);
    tcp_held.reset();
    tcp_peer.reset();
    tcp.reset();
    ASSERT_TRUE(*http_waits.granted) << "a stopping server ended another server's wait";
    EXPECT_EQ(http->held("10.0.0.1"), 200u);
    EXPECT_EQ(ServerMemoryBudget::processShared(kLimit, kShare)->held(), 200u)
        << "a server started now does not share the budget of the one still running";
}

}  // namespace

// What a stream keeps for its life (what its configuration made) is a kept
// share. The frames of its peer never wait on it: a frame past the share's
// rest goes in once the peer holds nothing else but kept shares, and one
// larger than the whole limit once the server holds nothing else. A take
// of something to be kept never takes its peer past its share for it (one
// that could not go in beside what the peer keeps is refused at once), and
// no take waits on kept shares, even ones that fill the whole limit.
namespace kept {

using Keeping = ServerMemoryBudget::Keeping;

struct Taken {
    bool at_once = false;
    Waiter waiter;  // when it waits
    Share share;    // when at once
};

Taken take(ServerMemoryBudget& budget, uint64_t bytes, uint64_t own, const ServerMemoryBudget::Peer* peer,
           Keeping keeping)
{
    Taken taken;
    taken.at_once = budget.take(
        bytes, own, &taken.share,
        [share = taken.waiter.share, granted = taken.waiter.granted](Share&& given) {
            *share = std::move(given);
            *granted = true;
        },
        &taken.waiter.request, peer, keeping);
    return taken;
}

Share keptShare(ServerMemoryBudget& budget, uint64_t bytes, const ServerMemoryBudget::Peer* peer)
{
    Share share = takeNow(budget, bytes, 0, peer);
    share.keep();
    return share;
}

}  // namespace kept

TEST(ServerMemoryBudget, KeptSharesAreCountedAndGoBackWithTheirShare)
{
    const auto budget = ServerMemoryBudget::create(1000, 100);
    const auto a = budget->peer("10.0.0.1");
    Share configuration = kept::keptShare(*budget, 60, a.get());
    Share more = takeNow(*budget, 10, 0, a.get());
    EXPECT_EQ(budget->kept(a.get()), 60u);
    configuration.merge(std::move(more));
    EXPECT_TRUE(configuration.kept());
    EXPECT_EQ(budget->kept(a.get()), 70u);
    EXPECT_EQ(budget->kept(nullptr), 70u);
    EXPECT_EQ(budget->held("10.0.0.1"), 70u);
    configuration.reset();
    EXPECT_EQ(budget->kept(a.get()), 0u);
    EXPECT_EQ(budget->held("10.0.0.1"), 0u);
}

// Kept bytes come back only when their streams end: small ones of many
// peers (each below what never waits) must still not add up past the limit,
// nor one peer's past its share.
TEST(ServerMemoryBudget, KeptSharesStayWithinTheLimitAndTheShareHoweverSmall)
{
    const auto budget = ServerMemoryBudget::create(1000, 300);
    std::vector<std::shared_ptr<const ServerMemoryBudget::Peer>> peers;
    std::vector<Share> streams;
    size_t refused = 0;
    for (int address = 0; address < 12; ++address) {
        peers.push_back(budget->peer("10.0.0." + std::to_string(address + 1)));
        for (int stream = 0; stream < 4; ++stream) {
            Share share = budget->add(90, peers.back().get());
            if (share.keepWithinLimits()) {
                EXPECT_TRUE(share.kept());
                streams.push_back(std::move(share));
            } else {
                EXPECT_FALSE(share.kept());
                ++refused;
            }
            EXPECT_LE(budget->kept(peers.back().get()), 300u);
        }
    }
    EXPECT_LE(budget->kept(nullptr), 1000u);
    EXPECT_EQ(budget->kept(nullptr), streams.size() * 90);
    EXPECT_GT(refused, 0u) << "48 streams of 90 bytes cannot all be kept within 1000";
    streams.clear();
    EXPECT_EQ(budget->kept(nullptr), 0u);
}

TEST(ServerMemoryBudget, KeptSharesNeverHoldBackTheirPeersFrames)
{
    using kept::Keeping;
    struct Case {
        const char* name;
        uint64_t limit, share, kept_a, kept_b, other_a, bytes;
        Keeping keeping;
        bool other_is_own;  // other_a is the taker's own (its text), back only after the take
        bool at_once;     // while other_a of peer a is held too
        bool after_other;  // once other_a has gone (a take refused at once never goes in)
        bool refused = false;  // refused at once: it could not go in while the kept shares stay
    };
    const Case cases[] = {
        // A frame past what the share leaves beside a kept configuration.
        {"frame past the share's rest", 1000, 100, 60, 0, 0, 80, Keeping::Passing, false, true, true},
        {"frame past the share's rest, behind another frame", 1000, 100, 60, 0, 20, 80, Keeping::Passing, false,
         false, true},
        {"frame larger than the share", 1000, 100, 60, 0, 0, 300, Keeping::Passing, false, true, true},
        {"frame larger than the limit, kept shares of two peers", 200, 100, 90, 90, 0, 500, Keeping::Passing, false,
         true, true},
        {"frame when kept shares fill the limit", 200, 100, 100, 100, 0, 10, Keeping::Passing, false, true, true},
        // Something to be kept never goes past the share for kept bytes.
        {"kept take within the share", 1000, 100, 60, 0, 0, 40, Keeping::Kept, false, true, true},
        {"kept take past the share beside kept bytes", 1000, 100, 60, 0, 0, 50, Keeping::Kept, false, false, false,
         true},
        {"kept take past the share behind a frame", 1000, 100, 0, 0, 50, 80, Keeping::Kept, false, false, true},
        {"kept take past the share by its own text", 1000, 100, 0, 0, 30, 90, Keeping::Kept, true, true, true},
        {"kept take beside another peer's kept share", 200, 100, 0, 100, 0, 10, Keeping::Kept, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto budget = ServerMemoryBudget::create(c.limit, c.share);
        const auto a = budget->peer("10.0.0.1");
        const auto b = budget->peer("10.0.0.2");
        Share kept_a = c.kept_a > 0 ? kept::keptShare(*budget, c.kept_a, a.get()) : Share();
        Share kept_b = c.kept_b > 0 ? kept::keptShare(*budget, c.kept_b, b.get()) : Share();
        Share other_a = c.other_a > 0 ? takeNow(*budget, c.other_a, 0, a.get()) : Share();
        kept::Taken taken = kept::take(*budget, c.bytes, c.other_is_own ? c.other_a : 0, a.get(), c.keeping);
        EXPECT_EQ(taken.at_once, c.at_once);
        EXPECT_EQ(!taken.at_once && !taken.waiter.request, c.refused) << "refused at once";
        if (c.refused) {
            continue;
        }
        other_a.reset();
        const bool in = taken.at_once || *taken.waiter.granted;
        EXPECT_EQ(in, c.after_other);
        if (!in) {
            // Back once the kept bytes go.
            kept_a.reset();
            EXPECT_TRUE(*taken.waiter.granted);
        }
    }
}

// Kept shares that fill the limit: a frame goes in by itself, the next
// waits for it (not for the kept shares), and a take of something another
// peer may keep goes in beside them too; that it is not kept past what
// streams may keep is for keeping it to say.
TEST(ServerMemoryBudget, KeptSharesFillingTheLimitLetFramesInOneAtATime)
{
    using kept::Keeping;
    const auto budget = ServerMemoryBudget::create(200, 100);
    const auto a = budget->peer("10.0.0.1");
    const auto b = budget->peer("10.0.0.2");
    const auto c = budget->peer("10.0.0.3");
    Share kept_a = kept::keptShare(*budget, 100, a.get());
    const Share kept_b = kept::keptShare(*budget, 100, b.get());
    kept::Taken first = kept::take(*budget, 10, 0, c.get(), Keeping::Passing);
    ASSERT_TRUE(first.at_once) << "a frame waited on what streams keep";
    kept::Taken second = kept::take(*budget, 10, 0, c.get(), Keeping::Passing);
    EXPECT_FALSE(second.at_once);
    first.share.reset();
    EXPECT_TRUE(*second.waiter.granted);
    second.waiter.share->reset();

    kept::Taken configuration = kept::take(*budget, 10, 0, c.get(), Keeping::Kept);
    ASSERT_TRUE(configuration.at_once) << "a request waited on what streams keep";
    EXPECT_FALSE(configuration.share.keepWithinLimits()) << "kept bytes went past what streams may keep";
    kept_a.reset();
}

namespace {

// The most a new stream of peer may keep now, found by trying.
uint64_t heaviestKept(ServerMemoryBudget& budget, const ServerMemoryBudget::Peer* peer)
{
    uint64_t fits = 0;
    uint64_t fails = budget.limit() + 1;
    while (fails - fits > 1) {
        const uint64_t bytes = fits + (fails - fits) / 2;
        Share share = budget.add(bytes, peer);
        (share.keepWithinLimits() ? fits : fails) = bytes;
    }
    return fits;
}

}  // namespace

// At the default limits (a budget of 1 GiB, a quarter of it per address),
// eight addresses whose 48 streams each keep all they may leave a ninth
// address room to keep a small configuration, and frames their room: one of
// theirs, and three other addresses' frames of a whole share each, go in at
// once beside them.
TEST(ServerMemoryBudget, EightAddressesKeepingAllTheyMayLeaveANinthItsStreamAndFramesTheirRoom)
{
    constexpr uint64_t kLimit = 1ull << 30;
    constexpr uint64_t kShare = kLimit / 4;
    const auto budget = ServerMemoryBudget::create(kLimit, kShare);
    std::vector<std::shared_ptr<ServerMemoryBudget::Peer>> keepers;
    std::vector<Share> streams;
    for (int address = 2; address <= 9; ++address) {
        keepers.push_back(budget->peer("127.0.0." + std::to_string(address)));
        for (int stream = 0; stream < 48; ++stream) {
            Share kept = budget->add(heaviestKept(*budget, keepers.back().get()), keepers.back().get());
            ASSERT_TRUE(kept.keepWithinLimits());
            streams.push_back(std::move(kept));
        }
    }
    const uint64_t kept = budget->kept(nullptr);
    const auto ninth = budget->peer("127.0.0.10");
    Share small = budget->add(4096, ninth.get());
    EXPECT_TRUE(small.keepWithinLimits()) << "eight addresses keeping " << kept
                                          << " bytes kept a ninth address's small stream out";

    const Share theirs = takeNow(*budget, 1 << 20, 0, keepers.front().get());
    std::vector<std::shared_ptr<ServerMemoryBudget::Peer>> senders;
    std::vector<Share> frames;
    for (int address = 11; address <= 13; ++address) {
        senders.push_back(budget->peer("127.0.0." + std::to_string(address)));
        frames.push_back(takeNow(*budget, kShare, 0, senders.back().get()));
    }
    EXPECT_LE(kept + frames.size() * kShare, kLimit) << "what streams keep crowds frames out";
}

// What one stream may keep is bounded: a kept share above the bound is
// refused whatever room is left, one at it is kept.
TEST(ServerMemoryBudget, AStreamKeepsNoMoreThanItsBound)
{
    const auto budget = ServerMemoryBudget::create(1ull << 30, 1ull << 28, 256 << 10);
    const auto peer = budget->peer("10.0.0.1");
    Share above = budget->add((256 << 10) + 1, peer.get());
    EXPECT_FALSE(above.keepWithinLimits());
    EXPECT_FALSE(above.kept());
    Share at = budget->add(256 << 10, peer.get());
    EXPECT_TRUE(at.keepWithinLimits());
    EXPECT_EQ(heaviestKept(*budget, peer.get()), 256u << 10);
}

// No take waits on what streams keep, however much of the limit they fill:
// a take of something another peer may keep goes in beside them at once,
// and one that could never go in beside what its own peer's streams keep
// (they would stay) is refused at once rather than left waiting in line.
TEST(ServerMemoryBudget, ATakeWaitsOnNoKeptShareAndOneThatCouldNeverGoInIsRefusedAtOnce)
{
    using kept::Keeping;
    const auto budget = ServerMemoryBudget::create(1000, 250);
    std::vector<std::shared_ptr<ServerMemoryBudget::Peer>> keepers;
    std::vector<Share> streams;
    for (int address = 1; address <= 4; ++address) {
        keepers.push_back(budget->peer("10.0.0." + std::to_string(address)));
        streams.push_back(kept::keptShare(*budget, 250, keepers.back().get()));
    }
    ASSERT_EQ(budget->kept(nullptr), 1000u);

    const auto other = budget->peer("10.0.0.9");
    kept::Taken beside = kept::take(*budget, 100, 0, other.get(), Keeping::Kept);
    EXPECT_TRUE(beside.at_once) << "a request waited on what streams keep";

    kept::Taken never = kept::take(*budget, 100, 0, keepers.front().get(), Keeping::Kept);
    EXPECT_FALSE(never.at_once);
    EXPECT_FALSE(never.waiter.request) << "a take that could not go in beside what its peer keeps waits in line";
    beside.share.reset();
    const Share frame = takeNow(*budget, 10, 0, other.get());
    EXPECT_EQ(frame.bytes(), 10u) << "a frame waited behind a request that could never go in";
}
