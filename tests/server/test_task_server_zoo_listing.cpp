// Listings of the local zoo through both servers: an answer waiting for its
// peer is charged to that peer in the memory budget, as results are, and
// holds up no other client opening a model; on the TCP server, a peer that
// takes nothing of a reply is cut off at the write limit, and one that reads
// slowly but steadily gets all of it. A listing is charged as it is
// written, never waiting: one the budget has no room for now is refused
// with an error (HTTP: 503), and the budget is never passed by more than a
// piece however many listings are written at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <nlohmann/json.hpp>

#include "Core/kz_server_item_cost.h"
#include "Core/kz_task_server_asio.h"
#include "Core/kz_task_server_http.h"
#include "tests/server/server_test_support.h"
#include "tests/server/websocket_test_client.h"
#include "tests/support/kz_test_support.h"

using kzsrv::Client;
using kzsrv::eventually;
using kzsrv::json;
using kzsrv::versioned;
namespace fs = std::filesystem;

namespace {

// The listing of this zoo is more than the kernel's buffers of a connection
// hold (a few MiB), so its writing waits for a peer that reads nothing.
constexpr int kPaddedModels = 48;
constexpr size_t kPadding = 250000;
constexpr uint64_t kListingAtLeast = kPaddedModels * kPadding;
// What the peer's socket takes: the server's writes soon wait for it.
constexpr int kSmallReceiveBuffer = 64 * 1024;

constexpr uint64_t kIdleConnectionHolds = 64 * 1024;

constexpr const char* kLister = "127.0.0.2";
constexpr const char* kOpener = "127.0.0.3";

class ZooListingTest : public kzsrv::ServerTest {
protected:
    ZooListingTest()
    {
        for (int index = 0; index < kPaddedModels; ++index) {
            json document = kzsrv::dummyModel();
            document["Padding"] = std::string(kPadding, 'p');
            kzzoo::writeFile(zooDir() / ("padded" + std::to_string(index) + ".json"), document.dump());
        }
    }
};

// One protocol's listing request and its answer's body, and a client that
// opens the model "echo" and gets its first answer.
struct Protocol {
    const char* name;
    std::function<void(Client&)> listingRequest;
    std::function<std::string(Client&)> listingRead;
    std::function<bool(int port)> modelOpened;
    // The error answer of a listing refused for want of room, its message.
    std::function<std::string(Client&)> refusalRead;
};

// An HTTP answer's head and body.
std::pair<std::string, std::string> httpAnswerRead(Client& client)
{
    asio::streambuf received;
    const size_t head_length = asio::read_until(client.socket(), received, "\r\n\r\n");
    const std::string head(asio::buffers_begin(received.data()), asio::buffers_begin(received.data()) + head_length);
    received.consume(head_length);
    const std::string field = "Content-Length: ";
    const size_t at = head.find(field);
    if (at == std::string::npos) {
        throw std::runtime_error("no length in answer: " + head);
    }
    const size_t length = std::stoul(head.substr(at + field.size()));
    std::string body(asio::buffers_begin(received.data()), asio::buffers_end(received.data()));
    const size_t had = body.size();
    body.resize(length);
    asio::read(client.socket(), asio::buffer(&body[had], length - had));
    return {head, body};
}

std::string httpBodyRead(Client& client)
{
    auto [head, body] = httpAnswerRead(client);
    if (head.rfind("HTTP/1.1 200", 0) != 0) {
        throw std::runtime_error("unexpected answer: " + head);
    }
    return body;
}

// A listed model's name, marked when its document is not the zoo's.
std::string listedName(const std::string& name, const json& document)
{
    const bool padded = name.rfind("padded", 0) == 0;
    const bool whole = padded ? document.value("Padding", std::string()) == std::string(kPadding, 'p')
                              : !document.contains("Padding");
    return whole ? name : name + " (document differs)";
}

const Protocol kTcp{
    "TCP",
    [](Client& client) { client.sendJson(versioned({{"op", "modelzoo"}})); },
    [](Client& client) {
        const json listed = client.receiveJson().at("modelzoo");
        json names = json::array();
        for (const json& entry : listed) {
            names.push_back(listedName(entry.at("name"), json::parse(entry.at("ModelParams").get<std::string>())));
        }
        return names.dump();
    },
    [](int port) {
        Client opener(port, kOpener);
        opener.sendJson(versioned({{"op", "stream"}, {"name", "echo"}}));
        opener.sendJson({{"frame", 1}});
        const json result = opener.receiveMsgpack();
        opener.sendEnd();
        return result == json{{"frame", 1}};
    },
    [](Client& client) {
        const json reply = client.receiveJson();
        return reply.at("success") == false ? reply.at("msg").get<std::string>() : reply.dump().substr(0, 200);
    },
};

const Protocol kHttp{
    "HTTP",
    [](Client& client) { client.sendRaw("GET /v1/modelzoo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); },
    [](Client& client) {
        json names = json::array();
        const json listed = json::parse(httpBodyRead(client));
        for (const auto& [name, document] : listed.items()) {
            names.push_back(listedName(name, document));
        }
        return names.dump();
    },
    [](int port) {
        kzsrv::WebSocketClient opener(port, kOpener);
        return opener.configure("echo").at("success") == true;
    },
    [](Client& client) {
        const auto [head, body] = httpAnswerRead(client);
        if (head.rfind("HTTP/1.1 503", 0) != 0) {
            return head.substr(0, head.find("\r\n"));
        }
        const json reply = json::parse(body);
        return reply.at("success") == false ? reply.at("msg").get<std::string>() : body.substr(0, 200);
    },
};

json expectedNames()
{
    json names = json::array({"echo"});
    for (int index = 0; index < kPaddedModels; ++index) {
        names.push_back("padded" + std::to_string(index));
    }
    std::sort(names.begin(), names.end());
    return names;
}

template <typename Server>
void listingWaitsChargedWhileAnotherClientOpensAModel(const fs::path& zoo, const Protocol& protocol)
{
    SCOPED_TRACE(protocol.name);
    kzsrv::RunningServer<Server> running(zoo);
    Server& server = running.server();
    Client lister(running.port(), kLister, kSmallReceiveBuffer);
    protocol.listingRequest(lister);
    // Built, and waiting for its peer: charged to that peer, as results are.
    EXPECT_TRUE(eventually([&] { return server.bytesHeld(kLister) >= kListingAtLeast; }))
        << "held for the listing's peer: " << server.bytesHeld(kLister);
    // The listing is still in progress: its peer has read nothing.
    EXPECT_TRUE(protocol.modelOpened(running.port())) << "another client opened a model meanwhile";
    EXPECT_GE(server.bytesHeld(kLister), kListingAtLeast) << "the listing was still waiting";
    EXPECT_EQ(protocol.listingRead(lister), expectedNames().dump());
    // Back once written, while the connection stays open (an idle HTTP
    // connection's read of its next request holds a few KiB).
    EXPECT_TRUE(eventually([&] { return server.bytesHeld(kLister) <= kIdleConnectionHolds; }))
        << "still held once written: " << server.bytesHeld(kLister);
}

}  // namespace

TEST_F(ZooListingTest, AListingWaitingForItsPeerIsChargedToItAndHoldsUpNoOpening)
{
    listingWaitsChargedWhileAnotherClientOpensAModel<KZ::CoreTaskServerAsio>(zooDir(), kTcp);
    listingWaitsChargedWhileAnotherClientOpensAModel<KZ::CoreTaskServerHttp>(zooDir(), kHttp);
}

// The write limit is for a peer that takes nothing of a reply: such a peer
// is cut off and what its reply held comes back, while a peer that reads a
// reply far longer than the limit slowly but steadily gets all of it.
TEST_F(ZooListingTest, ATcpReplyIsGivenUpOnlyWhenItsPeerTakesNothingForTheWriteLimit)
{
    const kztest::ScopedEnv write_limit("KZ_SERVER_WRITE_TIMEOUT_S", std::string("1"));
    kzsrv::RunningServer<KZ::CoreTaskServerAsio> running(zooDir());
    KZ::CoreTaskServerAsio& server = running.server();

    Client stalled(running.port(), kLister, kSmallReceiveBuffer);
    kTcp.listingRequest(stalled);
    EXPECT_TRUE(eventually([&] { return server.bytesHeld(kLister) >= kListingAtLeast; }));
    EXPECT_TRUE(eventually([&] { return server.bytesHeld(kLister) == 0; })) << "given up, and given back";
    size_t received = 0;
    asio::error_code ec;
    std::array<char, 65536> buffer{};
    while (!ec) {
        received += stalled.socket().read_some(asio::buffer(buffer), ec);
    }
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_LT(received, kListingAtLeast) << "the connection ends part-way";

    Client slow(running.port(), kOpener, kSmallReceiveBuffer);
    kTcp.listingRequest(slow);
    std::string reply(4, '\0');
    asio::read(slow.socket(), asio::buffer(reply));
    const auto byte = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(reply[i])); };
    const size_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    reply.clear();
    const auto began = std::chrono::steady_clock::now();
    while (reply.size() < length) {
        const size_t got = slow.socket().read_some(asio::buffer(buffer.data(), std::min(buffer.size(), length - reply.size())));
        reply.append(buffer.data(), got);
        // At most about 2 MiB/s: the reply takes several write limits.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_GT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2))
        << "the reply was read faster than the test means";
    EXPECT_EQ(json::parse(reply).at("modelzoo").size(), expectedNames().size());
}

namespace {

constexpr const char* kNoRoom = "no room for the zoo listing";
// A listing is charged by pieces of 64 KiB, each at its cost as an item.
constexpr uint64_t kListingPiece = KZ::serverItemCost(64 * 1024);
// What the listers' requests and connections hold besides their listings
// (added without waiting, as every request's first bytes are).
constexpr uint64_t kRequestsHold = 64 * 1024;

// Several listings at once in a budget smaller than one: each is refused
// with the error that says so, the budget is never passed by more than the
// first piece of each (which never waits, as a request's first bytes do),
// and what they held is all back once they are answered.
template <typename Server>
void listingsLargerThanTheBudgetAreRefused(const fs::path& zoo, const Protocol& protocol, uint64_t budget)
{
    SCOPED_TRACE(protocol.name);
    kzsrv::RunningServer<Server> running(zoo);
    Server& server = running.server();
    const uint64_t before = server.bytesHeld();
    {
        const kzsrv::HeldPeak peak([&server] { return server.bytesHeld(); });
        std::vector<std::unique_ptr<Client>> listers;
        const std::vector<const char*> addresses = {"127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
        for (const char* address : addresses) {
            listers.push_back(std::make_unique<Client>(running.port(), address, kSmallReceiveBuffer));
            protocol.listingRequest(*listers.back());
        }
        for (auto& lister : listers) {
            const std::string refusal = protocol.refusalRead(*lister);
            EXPECT_NE(refusal.find(kNoRoom), std::string::npos) << refusal;
        }
        EXPECT_LE(peak.peak(), budget + addresses.size() * kListingPiece + kRequestsHold)
            << "held at most, in a budget of " << budget;
    }
    EXPECT_TRUE(eventually([&] { return server.bytesHeld() == before; }))
        << "held: " << server.bytesHeld() << ", before: " << before;
}

// A budget with room for one listing: one that waits for its peer holds
// that room, so another is refused meanwhile; the first arrives whole, and
// once it has been written a listing arrives whole again. What they held
// is all back at the end.
template <typename Server>
void aListingThatFitsArrivesWhole(const fs::path& zoo, const Protocol& protocol)
{
    SCOPED_TRACE(protocol.name);
    kzsrv::RunningServer<Server> running(zoo);
    Server& server = running.server();
    const uint64_t before = server.bytesHeld();
    {
        Client first(running.port(), kLister, kSmallReceiveBuffer);
        protocol.listingRequest(first);
        EXPECT_TRUE(eventually([&] { return server.bytesHeld(kLister) >= kListingAtLeast; }))
            << "held for the listing's peer: " << server.bytesHeld(kLister);
        {
            Client second(running.port(), kOpener);
            protocol.listingRequest(second);
            const std::string refusal = protocol.refusalRead(second);
            EXPECT_NE(refusal.find(kNoRoom), std::string::npos) << refusal;
        }
        EXPECT_EQ(protocol.listingRead(first), expectedNames().dump());
        Client again(running.port(), kOpener);
        protocol.listingRequest(again);
        EXPECT_EQ(protocol.listingRead(again), expectedNames().dump());
    }
    EXPECT_TRUE(eventually([&] { return server.bytesHeld() == before; }))
        << "held: " << server.bytesHeld() << ", before: " << before;
}

}  // namespace

TEST_F(ZooListingTest, ListingsTheBudgetHasNoRoomForAreRefusedAndNeverPassIt)
{
    constexpr uint64_t kBudget = 4 << 20;
    static_assert(kBudget < kListingAtLeast, "the listing must be larger than the budget");
    const kztest::ScopedEnv budget("KZ_SERVER_MAX_HELD_BYTES", std::to_string(kBudget));
    const kztest::ScopedEnv share("KZ_SERVER_MAX_HELD_BYTES_PER_PEER", std::to_string(kBudget));
    listingsLargerThanTheBudgetAreRefused<KZ::CoreTaskServerAsio>(zooDir(), kTcp, kBudget);
    listingsLargerThanTheBudgetAreRefused<KZ::CoreTaskServerHttp>(zooDir(), kHttp, kBudget);
}

TEST_F(ZooListingTest, AListingThatFitsArrivesWholeWhileAnotherFindingNoRoomIsRefused)
{
    // Room for one listing (about 12 MiB), not for two.
    constexpr uint64_t kBudget = 20 << 20;
    static_assert(kBudget > kListingAtLeast + (1 << 20) && kBudget < 2 * kListingAtLeast, "room for one listing");
    const kztest::ScopedEnv budget("KZ_SERVER_MAX_HELD_BYTES", std::to_string(kBudget));
    const kztest::ScopedEnv share("KZ_SERVER_MAX_HELD_BYTES_PER_PEER", std::to_string(kBudget));
    aListingThatFitsArrivesWhole<KZ::CoreTaskServerAsio>(zooDir(), kTcp);
    aListingThatFitsArrivesWhole<KZ::CoreTaskServerHttp>(zooDir(), kHttp);
}
