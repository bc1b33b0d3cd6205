// The accounts of a task server's connections: slots per server and per peer
// address, the bound on a stream's frames in flight, the deadline of a frame
// that has begun to arrive, and the address's share of the memory budget;
// and the memory budget's order, which finishes a begun frame before it lets
// new ones begin.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Core/kz_server_descriptor_pool.h"
#include "Core/kz_server_memory_budget.h"
#include "Core/kz_server_peer_accounts.h"
#include "Core/kz_server_peer_key.h"
#include "tests/support/kz_test_support.h"

namespace {

using KZ::ServerDescriptorPool;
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

ServerDescriptorPool::Capacity descriptorsFor(uint64_t total, uint64_t per_peer)
{
    ServerDescriptorPool::Capacity capacity;
    capacity.total = total;
    capacity.per_peer = per_peer;
    return capacity;
}

// Connections take their descriptors from the pool every server of the
// process shares, each what it costs: one address holds at most its part of
// the pool over both servers, whatever each server's own limits, others get
// the rest, and what a connection held comes back when it goes.
TEST(ServerPeerAccounts, TheServersOfAProcessTakeDescriptorsFromOnePool)
{
    const auto pool = ServerDescriptorPool::create(descriptorsFor(12, 6));
    const auto server = [&pool](uint64_t cost) {
        ServerPeerAccounts::Limits limits;
        limits.max_connections = 100;
        limits.max_connections_per_peer = 100;
        limits.descriptors_per_connection = cost;
        return ServerPeerAccounts::create(limits, ServerMemoryBudget::create(1000), pool);
    };
    const auto tcp = server(2);
    const auto http = server(1);
    std::vector<std::shared_ptr<Account>> held;
    held.push_back(tcp->open("10.0.0.1"));
    held.push_back(tcp->open("10.0.0.1"));
    held.push_back(http->open("10.0.0.1"));
    held.push_back(http->open("10.0.0.1"));
    EXPECT_EQ(http->open("10.0.0.1"), nullptr) << "one address took more than its part through the other server";
    EXPECT_EQ(tcp->open("10.0.0.1"), nullptr) << "one address took more than its part";
    held.push_back(tcp->open("10.0.0.2"));
    held.push_back(tcp->open("10.0.0.2"));
    held.push_back(http->open("10.0.0.3"));
    held.push_back(http->open("10.0.0.3"));
    for (const auto& account : held) {
        ASSERT_NE(account, nullptr) << "an address within its part was refused";
    }
    EXPECT_EQ(http->open("10.0.0.4"), nullptr) << "the servers took more than the pool";
    EXPECT_EQ(pool->held(), 12u);

    held.front().reset();  // a TCP connection of the first address ends
    EXPECT_EQ(pool->held("10.0.0.1"), 4u);
    EXPECT_NE(http->open("10.0.0.1"), nullptr) << "descriptors of an ended connection did not come back";
}

// The connection limits a server takes from its settings are lowered to what
// the pool holds of its connections, for the server and for one address.
TEST(ServerPeerAccounts, ConnectionLimitsFollowTheDescriptorPool)
{
    struct Case {
        const char* connections;
        const char* per_peer;
        uint64_t cost;
        uint64_t expected_connections;
        uint64_t expected_per_peer;
    };
    const auto pool = ServerDescriptorPool::create(descriptorsFor(100, 25));
    for (const Case& limit : {Case{"1024", "256", 2, 50, 12}, Case{"1024", "256", 1, 100, 25},
                              Case{"40", "5", 2, 40, 5}, Case{"40", "20", 2, 40, 12}}) {
        const kztest::ScopedEnv connections("KZ_SERVER_MAX_CONNECTIONS", std::string(limit.connections));
        const kztest::ScopedEnv per_peer("KZ_SERVER_MAX_CONNECTIONS_PER_PEER", std::string(limit.per_peer));
        const auto limits = ServerPeerAccounts::limitsFromSettings(*pool, limit.cost, "test server");
        EXPECT_EQ(limits.max_connections, limit.expected_connections) << limit.connections << " at " << limit.cost;
        EXPECT_EQ(limits.max_connections_per_peer, limit.expected_per_peer) << limit.per_peer << " at " << limit.cost;
    }
}

// Sets the process's soft descriptor limit for a while.
class SoftDescriptorLimit {
public:
    SoftDescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &m_saved); }
    ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    SoftDescriptorLimit(const SoftDescriptorLimit&) = delete;
    SoftDescriptorLimit& operator=(const SoftDescriptorLimit&) = delete;
    // false when the hard limit is below it.
    bool set(uint64_t soft)
    {
        rlimit limit = m_saved;
        limit.rlim_cur = soft;
        return (m_saved.rlim_max == RLIM_INFINITY || soft <= m_saved.rlim_max) && ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }

private:
    rlimit m_saved{};
};

// A process has one pool whatever its descriptor limit does: a server that
// starts after the limit was raised takes from the pool of the one before,
// which now holds what the raised limit gives; after a lowered limit one
// address gets no more than a quarter of what the process may open now,
// whatever it held before.
TEST(ServerPeerAccounts, OnePoolPerProcessFollowsTheDescriptorLimit)
{
    SoftDescriptorLimit limit;
    if (!limit.set(1024)) {
        GTEST_SKIP() << "the hard descriptor limit is below 1024";
    }
    ASSERT_TRUE(limit.set(512));
    const auto first = ServerDescriptorPool::processShared();
    const uint64_t first_part = first->capacity().per_peer;
    ASSERT_TRUE(limit.set(1024));
    const auto second = ServerDescriptorPool::processShared();
    EXPECT_EQ(second.get(), first.get()) << "the raised limit made a second pool";
    const auto raised = second->capacity();
    EXPECT_EQ(raised.descriptor_limit, 1024u);
    EXPECT_GT(raised.per_peer, first_part);

    // One address's part of the raised pool, over both servers' pools.
    std::vector<std::unique_ptr<ServerDescriptorPool::Lease>> held;
    for (uint64_t i = 0; i < raised.per_peer; ++i) {
        held.push_back((i % 2 == 0 ? first : second)->take("10.0.0.1", 1));
        ASSERT_NE(held.back(), nullptr) << i;
    }
    EXPECT_EQ(first->take("10.0.0.1", 1), nullptr) << "one address took more than a quarter";
    EXPECT_EQ(second->take("10.0.0.1", 1), nullptr) << "one address took more than a quarter";
    EXPECT_EQ(first->held("10.0.0.1"), raised.per_peer);

    // Lowered: what the address holds is above its new part, and another
    // address gets at most its own.
    ASSERT_TRUE(limit.set(400));
    const auto lowered = first->capacity();
    EXPECT_EQ(lowered.descriptor_limit, 400u);
    ASSERT_LT(lowered.per_peer, raised.per_peer);
    EXPECT_EQ(first->take("10.0.0.1", 1), nullptr) << "an address above its part after the lowered limit took more";
    std::vector<std::unique_ptr<ServerDescriptorPool::Lease>> others;
    while (others.size() <= lowered.total) {
        auto lease = first->take("10.0.0.2", 1);
        if (!lease) {
            break;
        }
        others.push_back(std::move(lease));
    }
    EXPECT_EQ(others.size(), std::min(lowered.per_peer, lowered.total - std::min(lowered.total, raised.per_peer)));

    held.clear();
    others.clear();
    EXPECT_EQ(first->held(), 0u);
    EXPECT_EQ(first->take("10.0.0.1", lowered.per_peer + 1), nullptr) << "one address took more than a quarter";
    EXPECT_NE(first->take("10.0.0.1", lowered.per_peer), nullptr) << "a part of the lowered pool was refused";
}

// A peer is its host: the IPv4 address mapped into IPv6 that a server bound
// to "::" sees is the same peer as the IPv4 address, in the connection
// slots, the descriptor pool's rows and the memory budget's shares.
TEST(ServerPeerAccounts, AnIPv4AddressMappedIntoIPv6IsTheSamePeer)
{
    const auto pool = ServerDescriptorPool::create(descriptorsFor(100, 3));
    const auto budget = ServerMemoryBudget::create(1000, 100);
    ServerPeerAccounts::Limits limits;
    limits.max_connections = 100;
    limits.max_connections_per_peer = 2;
    const auto v4_server = ServerPeerAccounts::create(limits, budget, pool);
    const auto v6_server = ServerPeerAccounts::create(limits, budget, pool);

    const auto mapped = v6_server->open("::ffff:10.0.0.1");
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->peer(), "10.0.0.1");
    EXPECT_EQ(v6_server->openCount("10.0.0.1"), 1u);
    EXPECT_NE(v6_server->open("10.0.0.1"), nullptr);
    EXPECT_EQ(v6_server->openCount("::ffff:10.0.0.1"), 1u) << "the account just opened went again";
    const auto second = v6_server->open("10.0.0.1");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(v6_server->open("::ffff:10.0.0.1"), nullptr) << "a third slot for one host";

    // The pool's row: the third descriptor of the host is its last.
    const auto third = v4_server->open("10.0.0.1");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(pool->held("10.0.0.1"), 3u);
    EXPECT_EQ(pool->held("::ffff:10.0.0.1"), 3u);
    EXPECT_EQ(v4_server->open("::ffff:10.0.0.1"), nullptr) << "the host took more than its part of the pool";

    // The budget's share: what one address holds counts for the other.
    auto share = budget->add(60, mapped->budgetPeer().get());
    EXPECT_EQ(budget->held("10.0.0.1"), 60u);
    ServerMemoryBudget::Share more;
    EXPECT_FALSE(budget->takeWaiting(60, 0, &more, [] { return true; }, std::chrono::milliseconds(0),
                                     third->budgetPeer().get()))
        << "the host took a second share";
    EXPECT_TRUE(budget->takeWaiting(40, 0, &more, [] { return true; }, std::chrono::milliseconds(0),
                                    third->budgetPeer().get()));

    // Other addresses are their own keys.
    EXPECT_NE(v6_server->open("::1"), nullptr);
    EXPECT_EQ(v6_server->openCount("::1"), 0u) << "the account just opened went again";
    EXPECT_EQ(pool->held("::ffff:10.0.0.2"), 0u);
}

// An IPv6 peer is the network its host is given: the leading bits that
// KZ_SERVER_IPV6_PEER_PREFIX names (64 unless set); an IPv4 address, and one
// mapped into IPv6, is its own; link-local and loopback addresses are their
// own (every host of a link shares fe80::/64).
TEST(ServerPeerKey, AnIPv6AddressCountsByItsNetworkAnIPv4AddressByItself)
{
    struct Case {
        const char* address;
        unsigned bits;
        const char* key;
    } const cases[] = {
        {"2001:db8:1:2:aaaa::1", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", 64, "2001:db8:1:3::/64"},
        {"2001:db8:1:2:aaaa::1", 48, "2001:db8:1::/48"},
        {"2001:db8:1:ff:aaaa::1", 60, "2001:db8:1:f0::/60"},
        {"2001:db8:1:2:aaaa::1", 128, "2001:db8:1:2:aaaa::1"},
        {"2001:0db8:0001:0002:aaaa:0:0:1", 128, "2001:db8:1:2:aaaa::1"},
        {"::ffff:10.0.0.1", 64, "10.0.0.1"},
        {"10.0.0.1", 64, "10.0.0.1"},
        {"fe80::1:2", 64, "fe80::1:2"},
        {"::1", 64, "::1"},
        {"2001:db8:1:2::/64", 64, "2001:db8:1:2::/64"},  // a key is its own key
        {"not an address", 64, "not an address"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KZ::serverPeerKey(c.address, c.bits), c.key) << c.address << " /" << c.bits;
    }
    const kztest::ScopedEnv prefix("KZ_SERVER_IPV6_PEER_PREFIX", std::string("56"));
    EXPECT_EQ(KZ::serverPeerKey("2001:db8:1:2ff::1"), "2001:db8:1:200::/56") << "the setting was not followed";
}

// The addresses one host takes from its network are one peer in the
// connection slots, the descriptor pool's rows, the budget's shares and
// what its streams keep; another network is another peer.
TEST(ServerPeerAccounts, TheAddressesOfOneIPv6NetworkAreOnePeer)
{
    const kztest::ScopedEnv prefix("KZ_SERVER_IPV6_PEER_PREFIX", std::nullopt);
    const auto pool = ServerDescriptorPool::create(descriptorsFor(100, 3));
    const auto budget = ServerMemoryBudget::create(1u << 20, 1000);
    ServerPeerAccounts::Limits limits;
    limits.max_connections = 100;
    limits.max_connections_per_peer = 2;
    const auto accounts = ServerPeerAccounts::create(limits, budget, pool);

    const auto first = accounts->open("2001:db8:7:1::a");
    const auto second = accounts->open("2001:db8:7:1:ffff::b");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->peer(), second->peer());
    EXPECT_EQ(accounts->open("2001:db8:7:1::c"), nullptr) << "a third slot for one network";
    EXPECT_EQ(accounts->openCount("2001:db8:7:1::d"), 2u);
    EXPECT_EQ(pool->held("2001:db8:7:1::e"), 2u) << "the network's descriptors are not one row";
    const auto other = accounts->open("2001:db8:7:2::a");
    EXPECT_NE(other, nullptr) << "the next network is another peer";

    ServerMemoryBudget::Share held = budget->add(600, first->budgetPeer().get());
    EXPECT_EQ(budget->held("2001:db8:7:1::f"), 600u);
    ServerMemoryBudget::Share more;
    EXPECT_FALSE(budget->takeWaiting(600, 0, &more, [] { return true; }, std::chrono::milliseconds(0),
                                     second->budgetPeer().get()))
        << "the network's second address took a second share";
    EXPECT_TRUE(budget->takeWaiting(600, 0, &more, [] { return true; }, std::chrono::milliseconds(0),
                                    other->budgetPeer().get()));

    ServerMemoryBudget::Share kept = budget->add(budget->peerKeptLimit(), first->budgetPeer().get());
    ASSERT_TRUE(kept.keepWithinLimits());
    ServerMemoryBudget::Share kept_too = budget->add(1, second->budgetPeer().get());
    EXPECT_FALSE(kept_too.keepWithinLimits()) << "the network's second address kept past what one peer keeps";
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
    account->overdueActionSet([&ended](ServerPeerAccounts::Overdue) { ++ended; });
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
    other->overdueActionSet([&ended](ServerPeerAccounts::Overdue) { ++ended; });
    other->frameBegun(start);
    other->frameWhole();
    accounts->deadlinesEnforce(start + 1h);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(other->overdue());
}

// A wait for room in the budget stops the frame's clock for as long as it
// lasts, and has no deadline of its own: what holds the room moves, or ends
// at its own deadline. A wait that got its room gives the frame its own time
// back.
TEST(ServerPeerAccounts, AWaitForRoomStopsTheFramesClockForAsLongAsItLasts)
{
    const auto accounts = accountsWith(4, 2, 10s);
    int ended = 0;
    const auto count = [&ended](ServerPeerAccounts::Overdue) { ++ended; };
    const auto start = ServerPeerAccounts::Clock::now();

    const auto midFrame = accounts->open("10.0.0.1");
    midFrame->overdueActionSet(count);
    midFrame->frameBegun(start);
    midFrame->roomWaitBegin(start + 4s);  // 6 s of the frame's own left
    const auto whole = accounts->open("10.0.0.3");
    whole->overdueActionSet(count);
    whole->roomWaitBegin(start);  // begun with no frame under way
    accounts->deadlinesEnforce(start + 24h);
    EXPECT_EQ(ended, 0) << "a wait for room ended its stream";
    EXPECT_FALSE(midFrame->overdue());
    EXPECT_FALSE(whole->overdue());

    const auto granted = accounts->open("10.0.0.2");
    granted->overdueActionSet(count);
    granted->frameBegun(start);
    granted->roomWaitBegin(start + 4s);
    granted->roomWaitEnd(start + 12s);
    accounts->deadlinesEnforce(start + 17900ms);
    EXPECT_EQ(ended, 0);
    accounts->deadlinesEnforce(start + 18s);
    EXPECT_EQ(ended, 1) << "the frame's own time did not run on after the wait";
    EXPECT_EQ(granted->overdueReason(), ServerPeerAccounts::Overdue::Frame);
}

// A connection that parses and hands frames on between its reads gates the
// clock on them: only a pending read is the client's time, however long the
// server takes between reads, and that time adds up across reads.
TEST(ServerPeerAccounts, WithReadsGatedAFramesClockRunsOnlyWhileAReadIsPending)
{
    const auto accounts = accountsWith(4, 2, 10s);
    const auto account = accounts->open("10.0.0.1");
    int ended = 0;
    account->overdueActionSet([&ended](ServerPeerAccounts::Overdue) { ++ended; });
    account->readsGate();
    const auto start = ServerPeerAccounts::Clock::now();

    account->frameBegun(start);  // its header parsed: the server's time
    accounts->deadlinesEnforce(start + 1h);
    EXPECT_EQ(ended, 0) << "the server's handling counted";
    account->readBegin(start + 1h);
    account->readEnd(start + 1h + 4s);  // 6 s of the client's own left
    accounts->deadlinesEnforce(start + 2h);
    EXPECT_EQ(ended, 0) << "the server's handling counted";
    const auto reading = start + 2h;
    account->readBegin(reading);
    accounts->deadlinesEnforce(reading + 5900ms);
    EXPECT_EQ(ended, 0);
    accounts->deadlinesEnforce(reading + 6s);
    EXPECT_EQ(ended, 1) << "the client's time across reads did not add up";
    EXPECT_EQ(account->overdueReason(), ServerPeerAccounts::Overdue::Frame);
}

// A peer whose frame went past its share holds the one place past a share;
// a result of it that waits for its client longer than the progress limit
// ends its stream (Overdue::Result) once another peer's frame waits for that
// place, and only then: not while nobody waits for it, not for a peer within
// its share, and not for the peer that waits.
TEST(ServerPeerAccounts, AResultHeldPastItsShareEndsItsStreamOnceAnotherPeerWaitsForThePlace)
{
    ServerPeerAccounts::Limits limits;
    limits.progress_limit = 10s;
    const auto budget = ServerMemoryBudget::create(1000, 100);
    const auto accounts = ServerPeerAccounts::create(limits, budget);
    const auto holder = accounts->open("10.0.0.1");
    const auto within = accounts->open("10.0.0.2");
    const auto waiter = accounts->open("10.0.0.3");
    std::vector<ServerPeerAccounts::Overdue> holder_ends;
    int others_ended = 0;
    holder->overdueActionSet([&holder_ends](ServerPeerAccounts::Overdue why) { holder_ends.push_back(why); });
    within->overdueActionSet([&others_ended](ServerPeerAccounts::Overdue) { ++others_ended; });
    waiter->overdueActionSet([&others_ended](ServerPeerAccounts::Overdue) { ++others_ended; });

    ServerMemoryBudget::Share past;
    std::shared_ptr<ServerMemoryBudget::Request> none;
    ASSERT_TRUE(budget->take(150, 0, &past, [](ServerMemoryBudget::Share&&) {}, &none,
                             holder->budgetPeer().get()))
        << "a frame past the share of a peer holding nothing else";
    ServerMemoryBudget::Share small = budget->add(50, within->budgetPeer().get());
    const auto start = ServerPeerAccounts::Clock::now();
    holder->resultWaitSet(start);
    within->resultWaitSet(start);
    accounts->deadlinesEnforce(start + 1h);
    EXPECT_TRUE(holder_ends.empty()) << "ended while nobody waited for its place";

    ServerMemoryBudget::Share waited;
    std::shared_ptr<ServerMemoryBudget::Request> request;
    ASSERT_FALSE(budget->take(
        150, 0, &waited, [&waited](ServerMemoryBudget::Share&& given) { waited = std::move(given); }, &request,
        waiter->budgetPeer().get()))
        << "a second peer past its share at once";
    EXPECT_TRUE(budget->pastShareWanted(holder->budgetPeer().get()));
    waiter->resultWaitSet(start);
    holder->resultWaitSet(start + 1h);  // a result that has waited a moment
    accounts->deadlinesEnforce(start + 1h + 9900ms);
    EXPECT_TRUE(holder_ends.empty()) << "ended before its result had waited the limit";
    accounts->deadlinesEnforce(start + 1h + 10s);
    ASSERT_EQ(holder_ends.size(), 1u);
    EXPECT_EQ(holder_ends.front(), ServerPeerAccounts::Overdue::Result);
    EXPECT_EQ(others_ended, 0) << "a peer within its share, or the waiting one, was ended";

    // Its stream ends and its bytes go back: the place is the waiter's.
    past.reset();
    EXPECT_EQ(waited.bytes(), 150u);
    accounts->deadlinesEnforce(start + 2h);
    EXPECT_EQ(holder_ends.size(), 1u) << "the action runs once";
    EXPECT_EQ(others_ended, 0);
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
