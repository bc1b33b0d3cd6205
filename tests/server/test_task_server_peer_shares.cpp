// What one peer can hold of a task server, on both protocols: its share of
// the connection slots, its frames in flight, what its frames cost in the
// memory budget, and a deadline on a frame that has begun to arrive. Each
// case plays a peer that tries to take it all, beside a client that must
// still be served.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>

#include "Core/kz_server_descriptor_pool.h"
#include "Core/kz_server_item_cost.h"
#include "Core/kz_task_server_http.h"
#include "Core/kz_trace_manage.h"
#include "Utilities/kz_decoded_cost.h"
#include "Utilities/kz_json_helpers.h"
#include "tests/server/server_test_support.h"
#include "tests/server/websocket_test_client.h"

namespace {

using kzsrv::json;
using Clock = std::chrono::steady_clock;

enum class Protocol { Tcp, WebSocket };

const char* protocolName(Protocol protocol)
{
    return protocol == Protocol::Tcp ? "Tcp" : "WebSocket";
}

void PrintTo(Protocol protocol, std::ostream* os)
{
    *os << protocolName(protocol);
}

// A stream of one model over one protocol, from a source address of its own
// when given.
class Stream {
public:
    virtual ~Stream() = default;
    virtual void frameSend(const std::string& payload) = 0;
    // The start of a frame announced as longer than what is sent, and more of it.
    virtual void frameStartSend(uint32_t announced, const std::string& start) = 0;
    virtual void frameMoreSend(const std::string& more, uint64_t offset) = 0;
    // The next message: a result, an error, or (WebSocket) a close frame's payload.
    virtual std::string messageReceive() = 0;
    virtual int descriptor() = 0;
    json resultReceive() { return json::from_msgpack(messageReceive()); }
    // Ends the connection, also under a send or receive blocked on another thread.
    void end() { ::shutdown(descriptor(), SHUT_RDWR); }
};

class TcpStream : public Stream {
public:
    TcpStream(int port, const std::string& model, const json& config, const std::string& source, int receive_buffer)
        : m_client(port, source, receive_buffer)
    {
        json request = kzsrv::versioned({{"op", "stream"}, {"name", model}});
        if (!config.is_null()) {
            request["config"] = config;
        }
        m_client.sendJson(request);
    }
    void frameSend(const std::string& payload) override { m_client.sendMessage(payload); }
    void frameStartSend(uint32_t announced, const std::string& start) override
    {
        m_client.sendRaw(kzsrv::Client::header(announced) + start);
    }
    void frameMoreSend(const std::string& more, uint64_t /*offset*/) override { m_client.sendRaw(more); }
    std::string messageReceive() override { return m_client.receiveMessage(); }
    int descriptor() override { return m_client.socket().native_handle(); }

private:
    kzsrv::Client m_client;
};

class WebSocketStream : public Stream {
public:
    WebSocketStream(int port, const std::string& model, const json& config, const std::string& source,
                    int receive_buffer)
        : m_client(port, source, receive_buffer)
    {
        if (m_client.configure(model, config).at("success") != true) {
            throw std::runtime_error("the stream was not configured");
        }
    }
    void frameSend(const std::string& payload) override { m_client.sendBinary(payload); }
    void frameStartSend(uint32_t announced, const std::string& start) override
    {
        m_client.sendBinaryStart(announced, start);
    }
    void frameMoreSend(const std::string& more, uint64_t offset) override { m_client.sendMore(more, offset); }
    std::string messageReceive() override { return m_client.receive(); }
    int descriptor() override { return m_client.socket().native_handle(); }

private:
    kzsrv::WebSocketClient m_client;
};

// The next message of stream within limit, or nothing (the connection is
// then ended, so that the receive returns).
std::optional<std::string> messageWithin(Stream& stream, std::chrono::seconds limit)
{
    auto message = std::async(std::launch::async, [&stream]() -> std::optional<std::string> {
        try {
            return stream.messageReceive();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    if (message.wait_for(limit) != std::future_status::ready) {
        stream.end();
        message.wait();
        return std::nullopt;
    }
    return message.get();
}

// A server of either protocol in this process, and streams to it.
class RunningEither {
public:
    RunningEither(Protocol protocol, const kzsrv::fs::path& zoo) : m_protocol(protocol)
    {
        if (protocol == Protocol::Tcp) {
            m_tcp = std::make_unique<kzsrv::RunningServer<KZ::CoreTaskServerAsio>>(zoo);
        } else {
            m_http = std::make_unique<kzsrv::RunningServer<KZ::CoreTaskServerHttp>>(zoo);
        }
    }

    int port() const { return m_tcp ? m_tcp->port() : m_http->port(); }
    uint64_t bytesHeld() { return m_tcp ? m_tcp->server().bytesHeld() : m_http->server().bytesHeld(); }
    uint64_t bytesHeld(const std::string& peer)
    {
        return m_tcp ? m_tcp->server().bytesHeld(peer) : m_http->server().bytesHeld(peer);
    }

    // A positive receive_buffer leaves what the client does not read with
    // the server rather than in the client's kernel.
    std::unique_ptr<Stream> open(const std::string& model = "echo", const json& config = nullptr,
                                 const std::string& source = "", int receive_buffer = 0)
    {
        const int port = m_tcp ? m_tcp->port() : m_http->port();
        if (m_protocol == Protocol::Tcp) {
            return std::make_unique<TcpStream>(port, model, config, source, receive_buffer);
        }
        return std::make_unique<WebSocketStream>(port, model, config, source, receive_buffer);
    }

    // Waits until the server holds no bytes (at most limit); true when it did.
    bool heldDrops(std::chrono::seconds limit)
    {
        const auto end = Clock::now() + limit;
        while (bytesHeld() > 0 && Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return bytesHeld() == 0;
    }

private:
    const Protocol m_protocol;
    std::unique_ptr<kzsrv::RunningServer<KZ::CoreTaskServerAsio>> m_tcp;
    std::unique_ptr<kzsrv::RunningServer<KZ::CoreTaskServerHttp>> m_http;
};

// A stream opened from source that returns the result of one frame within
// a few seconds; empty when the server refused or did not serve it.
std::unique_ptr<Stream> servedStream(RunningEither& server, const std::string& source)
{
    std::unique_ptr<Stream> stream;
    try {
        stream = server.open("echo", nullptr, source);
        stream->frameSend(json{{"from", source}}.dump());
    } catch (const std::exception&) {
        return nullptr;  // refused: no upgrade, or closed under the send
    }
    const auto result = messageWithin(*stream, std::chrono::seconds(10));
    if (!result) {
        return nullptr;
    }
    try {
        if (json::from_msgpack(*result).value("from", std::string()) != source) {
            return nullptr;
        }
    } catch (const std::exception&) {
        return nullptr;
    }
    return stream;
}

class PeerShares : public kzsrv::ServerTest, public ::testing::WithParamInterface<Protocol> {};

// One peer address opens as many streams as the whole server allows: it gets
// its share (a quarter by default), and a client from another address is
// still served.
TEST_P(PeerShares, OnePeerAddressHoldsAtMostItsShareOfTheConnections)
{
    const kztest::ScopedEnv limit("KZ_SERVER_MAX_CONNECTIONS", std::string("8"));
    const kztest::ScopedEnv per_peer("KZ_SERVER_MAX_CONNECTIONS_PER_PEER", std::nullopt);
    RunningEither server(GetParam(), zooDir());
    std::vector<std::unique_ptr<Stream>> hogged;
    for (int i = 0; i < 8; ++i) {
        if (auto stream = servedStream(server, "127.0.0.1")) {
            hogged.push_back(std::move(stream));
        }
    }
    EXPECT_EQ(hogged.size(), 2u) << "streams one address holds of 8 slots";
    EXPECT_NE(servedStream(server, "127.0.0.2"), nullptr) << "a client from another address was refused";

    // A slot given back is the peer's again.
    hogged.pop_back();
    std::unique_ptr<Stream> again;
    for (auto end = Clock::now() + std::chrono::seconds(20); !again && Clock::now() < end;) {
        again = servedStream(server, "127.0.0.1");
    }
    EXPECT_NE(again, nullptr) << "the peer did not get its slot back";
}

// Shapes of a frame whose bytes stop coming: sent in part and then nothing,
// or trickled.
struct StallCase {
    Protocol protocol;
    bool trickles;
};

void PrintTo(const StallCase& value, std::ostream* os)
{
    *os << protocolName(value.protocol) << (value.trickles ? " trickling" : " stalled");
}

class StalledFrames : public kzsrv::ServerTest, public ::testing::WithParamInterface<StallCase> {};

// A frame announced larger than the budget, sent in part and then stopped (or
// trickled), holds the whole budget; another client's frame waits for room.
// At the request time-out the frame's stream ends with an error, its bytes
// come back and the other client is served.
TEST_P(StalledFrames, AFrameThatStopsArrivingEndsAtTheRequestTimeOutAndFreesItsBytes)
{
    constexpr uint64_t kBudget = 1u << 20;
    const kztest::ScopedEnv budget("KZ_SERVER_MAX_HELD_BYTES", std::to_string(kBudget));
    const kztest::ScopedEnv timeout("KZ_SERVER_REQUEST_TIMEOUT_S", std::string("2"));
    RunningEither server(GetParam().protocol, zooDir());

    auto hostile = server.open();
    const std::string sent(2 * kBudget, 'x');
    hostile->frameStartSend(4 * kBudget, sent);
    const auto filled = Clock::now() + std::chrono::seconds(20);
    while (server.bytesHeld() < kBudget && Clock::now() < filled) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(server.bytesHeld(), kBudget) << "the partial frame never filled the budget";

    std::atomic<bool> trickling{GetParam().trickles};
    std::thread trickle([&] {
        uint64_t offset = sent.size();
        try {
            while (trickling) {
                hostile->frameMoreSend(std::string(1024, 'x'), offset);
                offset += 1024;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        } catch (const std::exception&) {
            // The server ended the stream.
        }
    });

    const auto waiting_since = Clock::now();
    auto client = server.open();
    client->frameSend(json{{"i", 7}}.dump());
    const auto result = messageWithin(*client, std::chrono::seconds(30));
    const auto waited = Clock::now() - waiting_since;
    ASSERT_TRUE(result.has_value()) << "the other client got no result while the frame stalled";
    EXPECT_EQ(json::from_msgpack(*result).at("i"), 7);
    // Its frame waited for room until the stalled one ended, not much longer.
    EXPECT_LT(waited, std::chrono::seconds(20));

    // The stalled stream ends with an error.
    const auto ending = messageWithin(*hostile, std::chrono::seconds(20));
    trickling = false;
    hostile->end();
    trickle.join();
    ASSERT_TRUE(ending.has_value()) << "the stalled stream was not told why it ended";
    if (GetParam().protocol == Protocol::Tcp) {
        const json error = json::from_msgpack(*ending);
        EXPECT_EQ(error.value("success", true), false);
        EXPECT_NE(error.value("msg", std::string()).find("time-out"), std::string::npos) << error.dump();
    } else {
        ASSERT_GE(ending->size(), 2u);
        const unsigned code = (static_cast<unsigned char>((*ending)[0]) << 8) | static_cast<unsigned char>((*ending)[1]);
        EXPECT_EQ(code, 1008u) << "close code";
    }
    client->end();
    EXPECT_TRUE(server.heldDrops(std::chrono::seconds(20))) << server.bytesHeld() << " bytes still held";
}

INSTANTIATE_TEST_SUITE_P(Table, StalledFrames,
                         ::testing::Values(StallCase{Protocol::Tcp, false}, StallCase{Protocol::Tcp, true},
                                           StallCase{Protocol::WebSocket, false},
                                           StallCase{Protocol::WebSocket, true}));

// A stream whose configuration asks for a huge frame-queue depth, and whose
// client sends frames to a slow model faster than they run, gets no more
// frames in flight than the server allows: what the server holds for it stays
// within that many frames, and every result comes, in order.
TEST_P(PeerShares, AStreamHasNoMoreFramesInFlightThanTheServerAllows)
{
    constexpr uint64_t kFramesInFlight = 4;
    constexpr size_t kFrame = 64 << 10;
    constexpr int kFrames = 60;
    const kztest::ScopedEnv frames("KZ_SERVER_MAX_FRAMES_IN_FLIGHT", std::to_string(kFramesInFlight));
    json slow = kzsrv::dummyModel();
    slow["DEVICE"][0]["SimulateTime_ms"] = 40;
    kzzoo::writeFile(zooDir() / "slow" / "slow.json", slow.dump());
    RunningEither server(GetParam(), zooDir());
    auto stream = server.open("slow", json{{"DEVICE", json::array({{{"FrameQueueDepth", 1ull << 40}}})}});
    uint64_t peak = 0;
    {
        const kzsrv::HeldPeak held([&server] { return server.bytesHeld(); });
        std::thread sender([&stream] {
            try {
                for (int i = 0; i < kFrames; ++i) {
                    stream->frameSend(json{{"i", i}, {"pad", std::string(kFrame, 'p')}}.dump());
                }
            } catch (const std::exception&) {
                // Ended by the test.
            }
        });
        for (int i = 0; i < kFrames; ++i) {
            const auto result = messageWithin(*stream, std::chrono::seconds(30));
            if (!result) {
                ADD_FAILURE() << "result " << i << " did not come";
                break;
            }
            EXPECT_EQ(json::from_msgpack(*result).at("i"), i);
        }
        peak = held.peak();
        stream->end();
        sender.join();
    }
    // Each frame in flight: its bytes with their running cost, and its result
    // on its way out; one more frame may be under way. On WebSocket a frame
    // leaves the window once its result is queued: results the client has
    // not read yet (a slow reader, a sanitizer's) wait beside the frames in
    // flight, bounded by the session's write queue rather than the frames.
    const uint64_t per_frame = KZ::serverItemCost(KZ::kServerRunningCostFactor * (kFrame + 64)) +
                               KZ::serverItemCost(kFrame + 64);
    const uint64_t unread_results = GetParam() == Protocol::WebSocket ? kFrames * KZ::serverItemCost(kFrame + 64) : 0;
    EXPECT_LE(peak, (kFramesInFlight + 1) * per_frame + unread_results) << "bytes held for one stream";
    EXPECT_GT(peak, 0u);
}

// A frame that runs holds more than its bytes (its decoded inputs, its
// outputs and their encoded result): the budget counts that from the moment
// the frame is let in, not its bytes alone.
TEST_P(PeerShares, ARunningFrameCountsWhatItCostsWhileItRuns)
{
    json slow = kzsrv::dummyModel();
    slow["DEVICE"][0]["SimulateTime_ms"] = 1500;
    kzzoo::writeFile(zooDir() / "slow" / "slow.json", slow.dump());
    constexpr size_t kFrame = 1 << 20;
    RunningEither server(GetParam(), zooDir());
    auto stream = server.open("slow");
    uint64_t peak = 0;
    {
        const kzsrv::HeldPeak held([&server] { return server.bytesHeld(); });
        stream->frameSend(json(std::string(kFrame, 'r')).dump());
        const auto result = messageWithin(*stream, std::chrono::seconds(30));
        EXPECT_TRUE(result.has_value()) << "no result";
        peak = held.peak();
    }
    EXPECT_GE(peak, KZ::kServerRunningCostFactor * kFrame) << "bytes counted while the frame ran";
    stream->end();
    EXPECT_TRUE(server.heldDrops(std::chrono::seconds(20)));
}

// Sends large frames of the echo model on a thread of its own and reads none
// of their results, until the object goes (which ends its connection).
class UnreadFlood {
public:
    UnreadFlood(std::unique_ptr<Stream> stream, size_t frame_bytes) : m_stream(std::move(stream))
    {
        m_thread = std::thread([this, frame_bytes] {
            const std::string frame = json(std::string(frame_bytes, 'f')).dump();
            try {
                for (;;) {
                    m_stream->frameSend(frame);
                }
            } catch (const std::exception&) {
                // Ended by the test.
            }
        });
    }
    ~UnreadFlood()
    {
        m_stream->end();
        m_thread.join();
    }
    UnreadFlood(const UnreadFlood&) = delete;
    UnreadFlood& operator=(const UnreadFlood&) = delete;

private:
    std::unique_ptr<Stream> m_stream;
    std::thread m_thread;
};

// Floods of one address, each on a connection of its own.
std::vector<std::unique_ptr<UnreadFlood>> floodsFrom(RunningEither& server, const std::string& source, int count,
                                                     size_t frame_bytes = 256 << 10)
{
    constexpr int kSmallReceiveBuffer = 4096;
    std::vector<std::unique_ptr<UnreadFlood>> floods;
    for (int i = 0; i < count; ++i) {
        floods.push_back(
            std::make_unique<UnreadFlood>(server.open("echo", nullptr, source, kSmallReceiveBuffer), frame_bytes));
    }
    return floods;
}

// Waits until held() is at least floor and has then not risen for a second
// (at most limit).
void heldSettles(const std::function<uint64_t()>& held, uint64_t floor, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    uint64_t peak = 0;
    auto last_rise = Clock::now();
    while (Clock::now() < end) {
        const uint64_t now = held();
        if (now > peak) {
            peak = now;
            last_rise = Clock::now();
        }
        if (peak >= floor && Clock::now() - last_rise >= std::chrono::seconds(1)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// How one address tries to hold the budget, sending frames of the echo
// model and reading none of the results: many streams of frames up to its
// share, or one frame larger than the whole budget.
struct HoldCase {
    Protocol protocol;
    int streams;
    size_t frame_bytes;
    // The most the server holds while it does: a peer stops at its share
    // (and the results of its frames, added without waiting); a frame larger
    // than the budget goes past it by that frame (0: no bound looked at).
    uint64_t held_at_least;
    uint64_t held_at_most;
};

constexpr uint64_t kHoldBudget = 16ull << 20;
constexpr uint64_t kHoldShare = kHoldBudget / 4;  // the default share

void PrintTo(const HoldCase& value, std::ostream* os)
{
    *os << protocolName(value.protocol) << (value.streams > 1 ? " frames up to its share" : " a frame past the budget");
}

class PeerHolds : public kzsrv::ServerTest, public ::testing::WithParamInterface<HoldCase> {};

// The peer reads nothing, and the write time-out is longer than the test: so
// it is for a peer that reads at a trickle, since any byte taken puts that
// time-out back. A client of another address is served at once beside it:
// while the peer still holds what it took, not once it is given up.
TEST_P(PeerHolds, AnotherAddressIsServedBesideAPeerThatReadsNothing)
{
    const HoldCase& attack = GetParam();
    const kztest::ScopedEnv budget("KZ_SERVER_MAX_HELD_BYTES", std::to_string(kHoldBudget));
    const kztest::ScopedEnv share("KZ_SERVER_MAX_HELD_BYTES_PER_PEER", std::nullopt);
    const kztest::ScopedEnv write_timeout("KZ_SERVER_WRITE_TIMEOUT_S", std::string("600"));
    const kztest::ScopedEnv request_timeout("KZ_SERVER_REQUEST_TIMEOUT_S", std::string("120"));
    RunningEither server(attack.protocol, zooDir());
    {
        const kzsrv::HeldPeak held([&server] { return server.bytesHeld(); });
        const auto floods = floodsFrom(server, "127.0.0.2", attack.streams, attack.frame_bytes);
        heldSettles([&server] { return server.bytesHeld(); }, attack.held_at_least, std::chrono::seconds(30));
        const uint64_t peak = held.peak();
        ASSERT_GE(peak, attack.held_at_least) << "the peer never took what it may";
        if (attack.held_at_most > 0) {
            EXPECT_LE(peak, attack.held_at_most) << "bytes one peer held";
        }

        const auto began = Clock::now();
        auto other = server.open("echo", nullptr, "127.0.0.3");
        other->frameSend(json{{"from", "another address"}}.dump());
        const auto result = messageWithin(*other, std::chrono::seconds(20));
        ASSERT_TRUE(result.has_value()) << "a client of another address was not served beside the peer";
        EXPECT_EQ(json::from_msgpack(*result).at("from"), "another address");
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(20));
        // Still there: its results wait for it, counted.
        EXPECT_GE(server.bytesHeld(), kHoldShare / 4) << "the peer was given up before the other was served";
        other->end();
    }
    EXPECT_TRUE(server.heldDrops(std::chrono::seconds(20))) << server.bytesHeld() << " bytes still held";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerHolds,
    ::testing::Values(HoldCase{Protocol::Tcp, 6, 256 << 10, kHoldShare / 2, 2 * kHoldShare},
                      HoldCase{Protocol::WebSocket, 6, 256 << 10, kHoldShare / 2, 2 * kHoldShare},
                      HoldCase{Protocol::Tcp, 1, 8 << 20, kHoldBudget, 0},
                      HoldCase{Protocol::WebSocket, 1, 8 << 20, kHoldBudget, 0}),
    [](const ::testing::TestParamInfo<HoldCase>& info) {
        return std::string(protocolName(info.param.protocol)) +
               (info.param.streams > 1 ? "FramesUpToItsShare" : "AFramePastTheBudget");
    });

// The text the trace facility holds.
std::string traceText()
{
    return KZ::traceManageRequest(json{{"trace_read", json::object()}}).at("trace_read").get<std::string>();
}

// Traces the DUMMY frames' simulated inferences while it lives.
class DummyRunsTraced {
public:
    DummyRunsTraced() { KZ::traceManageRequest(json{{"config_set", {{"CorePipelineProcessorDummy", 3}}}}); }
    ~DummyRunsTraced() { KZ::traceManageRequest(json{{"config_set", {{"CorePipelineProcessorDummy", 0}}}}); }
    DummyRunsTraced(const DummyRunsTraced&) = delete;
    DummyRunsTraced& operator=(const DummyRunsTraced&) = delete;
};

// A peer's stream asks the simulated device to hold each of its frames for
// ten minutes; the model's own document asks for a millisecond, which is
// what its frames hold the device for, so a frame of another address on the
// same device is answered long before.
TEST_P(PeerShares, AnotherAddressIsServedBesideAPeerThatAsksForALongSimulation)
{
    kzzoo::writeFile(zooDir() / "held" / "held.json", kzsrv::dummyModel({{"SimulateTime_ms", 1}}).dump());
    RunningEither server(GetParam(), zooDir());
    const DummyRunsTraced traced;
    const size_t traced_before = traceText().size();
    auto holder =
        server.open("held", json{{"DEVICE", json::array({{{"SimulateTime_ms", 600000}}})}}, "127.0.0.2");
    holder->frameSend(json{{"from", "holder"}}.dump());
    // Its frame has locked the device and begun its simulated inference.
    ASSERT_TRUE(kzsrv::eventually([traced_before] {
        return traceText().find("CorePipelineProcessorDummy::run::sleep", traced_before) != std::string::npos;
    })) << "the peer's frame never began its inference";

    auto other = server.open("held", nullptr, "127.0.0.3");
    other->frameSend(json{{"from", "another address"}}.dump());
    const auto result = messageWithin(*other, std::chrono::seconds(60));
    ASSERT_TRUE(result.has_value()) << "a frame of another address waited for the peer's simulation";
    EXPECT_EQ(json::from_msgpack(*result).at("from"), "another address");
    const auto held = messageWithin(*holder, std::chrono::seconds(60));
    ASSERT_TRUE(held.has_value()) << "the peer's own frame was held longer than its model asks";
    EXPECT_EQ(json::from_msgpack(*held).at("from"), "holder");
}

// What a peer holds is its own: it comes back when its connections end,
// while another peer's stays, and a share set by
// KZ_SERVER_MAX_HELD_BYTES_PER_PEER bounds it.
TEST_P(PeerShares, APeersHeldBytesComeBackWhenItsConnectionsEnd)
{
    constexpr uint64_t kShare = 2ull << 20;
    constexpr size_t kPartial = 256 << 10;
    const kztest::ScopedEnv budget("KZ_SERVER_MAX_HELD_BYTES", std::to_string(16ull << 20));
    const kztest::ScopedEnv share("KZ_SERVER_MAX_HELD_BYTES_PER_PEER", std::to_string(kShare));
    const kztest::ScopedEnv write_timeout("KZ_SERVER_WRITE_TIMEOUT_S", std::string("600"));
    const kztest::ScopedEnv request_timeout("KZ_SERVER_REQUEST_TIMEOUT_S", std::string("600"));
    RunningEither server(GetParam(), zooDir());
    // The other peer holds the start of a frame that stops coming.
    auto other = server.open("echo", nullptr, "127.0.0.3");
    other->frameStartSend(2 * kPartial, std::string(kPartial, 'p'));
    const auto arrived = Clock::now() + std::chrono::seconds(20);
    while (server.bytesHeld("127.0.0.3") < kPartial && Clock::now() < arrived) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(server.bytesHeld("127.0.0.3"), kPartial);

    uint64_t peak = 0;
    {
        const kzsrv::HeldPeak held([&server] { return server.bytesHeld("127.0.0.2"); });
        const auto floods = floodsFrom(server, "127.0.0.2", 3);
        heldSettles([&server] { return server.bytesHeld("127.0.0.2"); }, kShare / 2, std::chrono::seconds(30));
        peak = held.peak();
    }  // the flooding peer's connections end
    EXPECT_GE(peak, kShare / 2) << "the flooding peer never held its share";
    EXPECT_LE(peak, 2 * kShare) << "bytes one peer held";
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (server.bytesHeld("127.0.0.2") > 0 && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server.bytesHeld("127.0.0.2"), 0u) << "bytes of a peer whose connections have ended";
    EXPECT_GE(server.bytesHeld("127.0.0.3"), kPartial) << "the other peer's bytes went with the first peer's";
    other->end();
    EXPECT_TRUE(server.heldDrops(std::chrono::seconds(20))) << server.bytesHeld() << " bytes still held";
}

// What the simulated device builds of a frame (it reads the frame's JSON
// text: a list of empty maps takes some thirty times its text) is charged as
// the frame comes, where the frame may wait for room, not on the worker that
// builds it, where nothing may wait. So while another peer fills the budget,
// a frame whose bytes fit but whose build does not is slowed until that
// peer's hold moves (here, its stalled frame ends at the request time-out),
// never failed for want of room now.
TEST_P(PeerShares, ADummyFrameWhoseBuildFindsNoRoomWaitsForItAsItComes)
{
    constexpr uint64_t kBudget = 64ull << 20;
    constexpr size_t kStalled = 24 << 20;
    const kztest::ScopedEnv budget("KZ_SERVER_MAX_HELD_BYTES", std::to_string(kBudget));
    // One peer may hold it all: only the budget itself stands in the way.
    const kztest::ScopedEnv share("KZ_SERVER_MAX_HELD_BYTES_PER_PEER", std::to_string(kBudget));
    const kztest::ScopedEnv write_timeout("KZ_SERVER_WRITE_TIMEOUT_S", std::string("600"));
    const kztest::ScopedEnv request_timeout("KZ_SERVER_REQUEST_TIMEOUT_S", std::string("10"));
    RunningEither server(GetParam(), zooDir());

    // A peer fills much of the budget with a frame that stops coming (far
    // short of its end: a message's last bytes take its running cost too).
    auto staller = server.open("echo", nullptr, "127.0.0.2");
    staller->frameStartSend(4 * kStalled, std::string(kStalled, 's'));
    heldSettles([&server] { return server.bytesHeld("127.0.0.2"); }, kStalled, std::chrono::seconds(30));
    const uint64_t held = server.bytesHeld();
    ASSERT_GE(server.bytesHeld("127.0.0.2"), kStalled) << "the stalled frame never arrived";
    ASSERT_LT(held, kBudget) << "nothing left for another peer's frame";
    const uint64_t left = kBudget - held;

    // The largest list of empty maps (at most 1.5 MiB of text) whose bytes,
    // and a copy of them, fit what is left, while what the device builds of
    // it does not, but does fit the budget once the stalled frame has gone.
    std::string maps;
    for (size_t bytes = 3 << 19; bytes >= 16 << 10 && maps.empty(); bytes = bytes * 4 / 5) {
        const std::string text = json(json::array_t(bytes / 3, json::object())).dump();
        const uint64_t parsed = KZ::decodedCost(text, KZ::DocumentEncoding::Json, UINT64_MAX);
        const uint64_t working = KZ::JsonHelper::parseWorkingMost(text.data(), text.size());
        if (2 * text.size() + (1 << 20) <= left && text.size() + parsed > left &&
            text.size() + parsed + working + (1 << 20) <= kBudget) {
            maps = text;
        }
    }
    ASSERT_FALSE(maps.empty()) << left << " bytes left: no list fits its bytes but not its build";

    auto echo = server.open("echo", nullptr, "127.0.0.3");
    echo->frameSend(maps);
    const auto result = messageWithin(*echo, std::chrono::seconds(120));
    ASSERT_TRUE(result.has_value()) << "the frame was not answered";
    const json answer = json::from_msgpack(*result);
    ASSERT_TRUE(answer.is_array()) << answer.dump().substr(0, 400);
    EXPECT_EQ(answer, json::parse(maps));
    // The stalled frame went at its deadline: what held the room moved.
    EXPECT_LT(server.bytesHeld("127.0.0.2"), kStalled);
    echo->end();
    staller->end();
    EXPECT_TRUE(server.heldDrops(std::chrono::seconds(20))) << server.bytesHeld() << " bytes still held";
}

INSTANTIATE_TEST_SUITE_P(Table, PeerShares, ::testing::Values(Protocol::Tcp, Protocol::WebSocket),
                         [](const ::testing::TestParamInfo<Protocol>& info) { return protocolName(info.param); });

// ---------------------------------------------------------------- both servers of one process

class OneProcess : public kzsrv::ServerTest {};

// A process serving both protocols holds one budget: an address that holds
// its share through the TCP server (a frame begun and left unfinished) is at
// its share on the WebSocket server too (its frame there waits), while
// another address is served; and the TCP server's stop leaves the budget to
// the WebSocket server, whose waiting frame then goes on. What was held is
// back once both have stopped.
TEST_F(OneProcess, BothServersTakeFromOneBudgetAndOneShareOfAnAddress)
{
    constexpr uint64_t kShare = 2ull << 20;
    const kztest::ScopedEnv budget("KZ_SERVER_MAX_HELD_BYTES", std::to_string(16ull << 20));
    const kztest::ScopedEnv share("KZ_SERVER_MAX_HELD_BYTES_PER_PEER", std::to_string(kShare));
    const kztest::ScopedEnv write_timeout("KZ_SERVER_WRITE_TIMEOUT_S", std::string("600"));
    const kztest::ScopedEnv request_timeout("KZ_SERVER_REQUEST_TIMEOUT_S", std::string("600"));
    auto tcp = std::make_unique<RunningEither>(Protocol::Tcp, zooDir());
    RunningEither http(Protocol::WebSocket, zooDir());

    // Its share and a little more, held for as long as the connection stays.
    auto holding = tcp->open("echo", nullptr, "127.0.0.2");
    holding->frameStartSend(2 * kShare, std::string(kShare + (256 << 10), 'p'));
    const auto arrived = Clock::now() + std::chrono::seconds(20);
    while (tcp->bytesHeld("127.0.0.2") <= kShare && Clock::now() < arrived) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(tcp->bytesHeld("127.0.0.2"), kShare) << "the peer never took its share";
    EXPECT_GT(http.bytesHeld("127.0.0.2"), kShare) << "the other server does not count what the address holds";

    auto waiting = http.open("echo", nullptr, "127.0.0.2");
    waiting->frameSend(json{{"from", "the same address"}}.dump());
    auto result = std::async(std::launch::async, [&waiting]() -> std::optional<std::string> {
        try {
            return waiting->messageReceive();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    EXPECT_NE(result.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "the address took a second share through the other server";
    EXPECT_NE(servedStream(http, "127.0.0.3"), nullptr) << "another address was not served beside it";

    tcp.reset();  // stops, and its connections end
    holding->end();
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        waiting->end();
    }
    const auto message = result.get();
    ASSERT_TRUE(message.has_value()) << "the frame waiting on the other server was dropped by the stop";
    EXPECT_EQ(json::from_msgpack(*message).at("from"), "the same address");
    waiting->end();
    EXPECT_TRUE(http.heldDrops(std::chrono::seconds(20))) << http.bytesHeld() << " bytes still held";
}

// An address is one peer whichever server of the process it connects to,
// also through a server that listens on an IPv6 socket and sees it as an
// IPv4 address mapped into IPv6: its connections' descriptors are one row of
// the pool, and what its frames hold one share of the budget.
TEST_F(OneProcess, AnAddressIsOnePeerOnAnIPv6AndAnIPv4Server)
{
    const kztest::ScopedEnv budget("KZ_SERVER_MAX_HELD_BYTES", std::to_string(16ull << 20));
    const kztest::ScopedEnv request_timeout("KZ_SERVER_REQUEST_TIMEOUT_S", std::string("600"));
    std::unique_ptr<RunningEither> tcp;
    {
        // An IPv6 socket that 127.0.0.1 reaches: its peers come as ::ffff:a.b.c.d.
        const kztest::ScopedEnv bind("KZ_SERVER_BIND_ADDRESS", std::string("::ffff:127.0.0.1"));
        tcp = std::make_unique<RunningEither>(Protocol::Tcp, zooDir());
    }
    RunningEither http(Protocol::WebSocket, zooDir());
    const auto pool = KZ::ServerDescriptorPool::processShared();

    auto over_ipv6 = servedStream(*tcp, "127.0.0.2");
    ASSERT_NE(over_ipv6, nullptr) << "the IPv6 server did not serve";
    auto over_ipv4 = servedStream(http, "127.0.0.2");
    ASSERT_NE(over_ipv4, nullptr) << "the IPv4 server did not serve";
    EXPECT_GT(pool->held("127.0.0.2"), 0u);
    EXPECT_EQ(pool->held("127.0.0.2"), pool->held()) << "the address holds descriptors under two keys";

    // A frame begun on the IPv6 server counts in the address's share on both.
    over_ipv6->frameStartSend(4u << 20, std::string(1u << 20, 'p'));
    const auto arrived = Clock::now() + std::chrono::seconds(20);
    while (http.bytesHeld("127.0.0.2") < (1u << 20) && Clock::now() < arrived) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(http.bytesHeld("127.0.0.2"), 1u << 20) << "the IPv6 server's bytes are not the address's";
    // Besides the address's bytes only the documents the zoo serves its two
    // streams are held, which the server keeps (a few KiB, far below the
    // frame's 1 MiB that another key would hold).
    EXPECT_LE(tcp->bytesHeld("127.0.0.2"), tcp->bytesHeld());
    EXPECT_LT(tcp->bytesHeld() - tcp->bytesHeld("127.0.0.2"), 64u << 10) << "the address holds bytes under two keys";
    over_ipv6->end();
    over_ipv4->end();
}

// ---------------------------------------------------------------- large requests of one peer

class LargeRequests : public kzsrv::ServerTest {};

// A body or a stream configuration text announced long and sent no further
// holds in the budget only what arrived: a length alone takes no room, or a
// few peers' heads would hold the whole budget and keep every other peer's
// frames waiting until the request deadline.
TEST_F(LargeRequests, ALengthAnnouncedAheadOfItsBytesHoldsNoRoom)
{
    constexpr uint64_t kMiB = 1ull << 20;
    const kztest::ScopedEnv budget("KZ_SERVER_MAX_HELD_BYTES", std::to_string(64 * kMiB));  // a share of 16 MiB
    RunningEither http(Protocol::WebSocket, zooDir());
    const int port = http.port();

    asio::io_context io;
    asio::ip::tcp::socket body(io);
    body.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    asio::write(body, asio::buffer("POST /v1/trace_manage HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(6 * kMiB) + "\r\n\r\n{"));
    kzsrv::WebSocketClient text(port);
    text.sendTextStart(6 * kMiB, "{");

    // Each holds something once its head is read; what they hold then is
    // what arrived, far from the 24 MiB their lengths would take.
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (http.bytesHeld() == 0 && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(http.bytesHeld(), 0u) << "the server never read the heads";
    uint64_t most = 0;
    for (int i = 0; i < 50; ++i) {
        most = std::max(most, http.bytesHeld());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(most, kMiB) << "an announced length took room ahead of its bytes";
}

// A configuration text whose room could never fit its peer's share is
// refused at its length: the connection closes with 1009 and a reason that
// names the setting, without its bytes being read.
TEST_F(LargeRequests, AConfigurationTextAbovePeersShareIsRefusedAtItsLength)
{
    constexpr uint64_t kMiB = 1ull << 20;
    const kztest::ScopedEnv budget("KZ_SERVER_MAX_HELD_BYTES", std::to_string(64 * kMiB));  // a share of 16 MiB
    RunningEither http(Protocol::WebSocket, zooDir());
    const int port = http.port();
    kzsrv::WebSocketClient client(port);
    client.sendTextStart(8 * kMiB + 1, "{\"name\": \"echo\"");
    const auto frame = client.receiveFrame();
    ASSERT_EQ(frame.opcode, 0x8u);
    ASSERT_GE(frame.payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]), 1009);
    EXPECT_NE(frame.payload.find("KZ_SERVER_MAX_HELD_BYTES_PER_PEER"), std::string::npos) << frame.payload;
}

}  // namespace
