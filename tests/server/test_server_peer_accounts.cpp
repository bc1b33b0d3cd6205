// The accounts of a task server's connections: slots per server and per peer
// address, the bound on a stream's frames in flight, the deadline of a frame
// that has begun to arrive, and the address's share of the memory budget;
// and the memory budget's order, which finishes a begun frame before it lets
// new ones begin.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Core/kz_server_memory_budget.h"
#include "Core/kz_server_peer_accounts.h"

namespace {

using KZ::ServerMemoryBudget;
using KZ::ServerPeerAccounts;
using Account = ServerPeerAccounts::Account;
using namespace std::chrono_literals;

std::shared_ptr<ServerPeerAccounts> accountsWith(uint64_t max_connections, uint64_t per_peer,
                                                 std::chrono::milliseconds progress_limit = 10s)
{
    ServerPeerAccounts::Limits limits;
    limits.max_connections = max_connections;
    limits.max_connections_per_peer = per_peer;
    limits.max_frames_in_flight = 16;
    limits.progress_limit = progress_limit;
    return ServerPeerAccounts::create(limits, ServerMemoryBudget::create(1000));
}

TEST(ServerPeerAccounts, APeerHoldsItsShareOfTheSlotsAndTheServerItsLimit)
{
    const auto accounts = accountsWith(4, 2);
    std::vector<std::shared_ptr<Account>> held;
    held.push_back(accounts->open("10.0.0.1"));
    held.push_back(accounts->open("10.0.0.1"));
    EXPECT_EQ(accounts->open("10.0.0.1"), nullptr) << "a third slot for one peer";
    held.push_back(accounts->open("10.0.0.2"));
    held.push_back(accounts->open("10.0.0.3"));
    EXPECT_EQ(accounts->open("10.0.0.4"), nullptr) << "a fifth slot for the server";
    for (const auto& account : held) {
        EXPECT_NE(account, nullptr);
    }
    EXPECT_EQ(accounts->openCount(), 4u);
    EXPECT_EQ(accounts->openCount("10.0.0.1"), 2u);

    // A slot comes back with its account, to its peer and to the server.
    held.erase(held.begin());
    EXPECT_EQ(accounts->openCount("10.0.0.1"), 1u);
    EXPECT_NE(accounts->open("10.0.0.1"), nullptr);
    EXPECT_EQ(accounts->openCount(), 3u) << "the account just opened went again";
}

TEST(ServerPeerAccounts, AStreamGetsWhatItsDepthAsksUpToTheServersBound)
{
    const auto accounts = accountsWith(4, 2);
    EXPECT_EQ(accounts->framesInFlight(0), 1u);
    EXPECT_EQ(accounts->framesInFlight(3), 3u);
    EXPECT_EQ(accounts->framesInFlight(1ull << 40), 16u);
}

// The deadline counts the time the peer had to send the frame: not the time
// the server made it wait, and not the time between frames.
TEST(ServerPeerAccounts, ABegunFrameIsOverdueOnceThePeerHadItsTime)
{
    const auto accounts = accountsWith(4, 2, 10s);
    const auto account = accounts->open("10.0.0.1");
    int ended = 0;
    account->overdueActionSet([&ended] { ++ended; });
    const auto start = ServerPeerAccounts::Clock::now();

    accounts->deadlinesEnforce(start + 1h);
    EXPECT_EQ(ended, 0) << "an idle stream has no deadline";

    account->frameBegun(start);
    account->serverWaitBegin(start + 4s);     // 6 s left
    accounts->deadlinesEnforce(start + 1h);  // the server's wait
    EXPECT_EQ(ended, 0) << "the server's wait counted";
    const auto resumed = start + 1h;
    account->serverWaitEnd(resumed);
    account->frameBegun(resumed);  // the frame's next input: the clock runs on
    accounts->deadlinesEnforce(resumed + 5900ms);
    EXPECT_EQ(ended, 0);
    accounts->deadlinesEnforce(resumed + 6s);
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(account->overdue());
    accounts->deadlinesEnforce(resumed + 1h);
    EXPECT_EQ(ended, 1) << "the action runs once";

    // A frame that arrives whole in time is never overdue.
    const auto other = accounts->open("10.0.0.2");
    other->overdueActionSet([&ended] { ++ended; });
    other->frameBegun(start);
    other->frameWhole();
    accounts->deadlinesEnforce(start + 1h);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(other->overdue());
}

// Every connection of one address takes from that address's one share of
// the budget; another address has a share of its own.
TEST(ServerPeerAccounts, TheConnectionsOfOneAddressShareItsPartOfTheBudget)
{
    ServerPeerAccounts::Limits limits;
    const auto budget = ServerMemoryBudget::create(1000, 100);
    const auto accounts = ServerPeerAccounts::create(limits, budget);
    auto first = accounts->open("10.0.0.1");
    auto second = accounts->open("10.0.0.1");
    const auto other = accounts->open("10.0.0.2");
    ServerMemoryBudget::Share result = budget->add(80, first->budgetPeer().get());

    ServerMemoryBudget::Share share;
    std::shared_ptr<ServerMemoryBudget::Request> request;
    EXPECT_FALSE(budget->take(30, 0, &share, [](ServerMemoryBudget::Share&&) {}, &request,
                              second->budgetPeer().get()))
        << "a second connection of the address passed the address's share";
    EXPECT_TRUE(budget->withdraw(request));
    EXPECT_TRUE(budget->take(30, 0, &share, [](ServerMemoryBudget::Share&&) {}, &request,
                             other->budgetPeer().get()));
    EXPECT_EQ(budget->held("10.0.0.1"), 80u);
    EXPECT_EQ(budget->held("10.0.0.2"), 30u);

    // The connections end, and what they held goes with them.
    first.reset();
    second.reset();
    result.reset();
    EXPECT_EQ(budget->held("10.0.0.1"), 0u);
}

// Two takers that have begun a frame wait beside one whose frame has not
// begun: the frame furthest along is finished first, then the other begun
// one, and only then does a new frame begin.
TEST(ServerMemoryBudget, TheRestOfABegunFrameGoesBeforeFramesNotYetBegun)
{
    const auto budget = ServerMemoryBudget::create(100);
    using Share = ServerMemoryBudget::Share;
    struct Waiter {
        std::shared_ptr<ServerMemoryBudget::Request> request;
        std::shared_ptr<Share> share = std::make_shared<Share>();
    };
    const auto later = [&budget](uint64_t bytes, uint64_t own) {
        Waiter waiter;
        Share share;
        const bool now = budget->take(
            bytes, own, &share, [held = waiter.share](Share&& given) { *held = std::move(given); }, &waiter.request);
        EXPECT_FALSE(now) << bytes << " bytes went in at once";
        return waiter;
    };
    Share a_begun = budget->add(60);
    Share b_begun = budget->add(40);
    const Waiter fresh = later(50, 0);
    const Waiter b_rest = later(50, 40);
    const Waiter a_rest = later(50, 60);  // everything held is parked now: the head goes in
    EXPECT_EQ(a_rest.share->bytes(), 50u) << "the frame furthest along did not go first";
    EXPECT_EQ(b_rest.share->bytes(), 0u);
    EXPECT_EQ(fresh.share->bytes(), 0u);

    a_begun.reset();
    a_rest.share->reset();  // a's frame ran and its result left
    EXPECT_EQ(b_rest.share->bytes(), 50u) << "the other begun frame did not go next";
    EXPECT_EQ(fresh.share->bytes(), 0u);
    b_begun.reset();
    b_rest.share->reset();
    EXPECT_EQ(fresh.share->bytes(), 50u);
}

}  // namespace
