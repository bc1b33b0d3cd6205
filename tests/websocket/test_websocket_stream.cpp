// An open WebSocket stream against the raw-socket stand-in: messages both
// ways, masking, the close handshake, and the ends of a stream that the
// client did not ask for (which become the worker's error).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/websocket/websocket_test_support.h"

namespace {

using ::testing::HasSubstr;
using kzws::Bytes;
using kzws::bytesOf;
using kzws::EndFlag;
using kzws::Inbox;
using kzws::json;
using kzws::raisedText;
using kzws::StandIn;

// Bytes that differ from their neighbours and cover every byte value.
Bytes pattern(size_t size, unsigned seed)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return bytes;
}

TEST(WebSocketStream, BinaryMessagesOfEveryLengthFormComeBackWhole)
{
    StandIn standin("echo");
    KZ::WebSocketClient client(standin.url(), 5000);
    Inbox inbox;
    client.callbackSet(inbox.callback());
    // One-byte, 16-bit and 64-bit length forms, each at its edges.
    const std::vector<size_t> sizes = {0, 1, 125, 126, 65535, 65536, 300000};
    std::vector<Bytes> sent;
    for (size_t i = 0; i < sizes.size(); ++i) {
        sent.push_back(pattern(sizes[i], static_cast<unsigned>(i)));
        client.binarySend(sent.back());
    }
    const std::vector<Bytes> received = inbox.await(sent.size());
    ASSERT_EQ(received.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(received[i], sent[i]) << "message " << i << " of " << sizes[i] << " bytes";
    }
}

TEST(WebSocketStream, TextRequestGetsItsReplyAndServerTextReachesTheCallback)
{
    StandIn standin("echo");
    KZ::WebSocketClient client(standin.url(), 5000);
    EXPECT_EQ(client.textSendReceive("{\"name\": \"model\"}", 5000), "{\"name\": \"model\"}");
    const std::string long_text(70000, 'x');
    EXPECT_EQ(client.textSendReceive(long_text, 5000), long_text);

    Inbox inbox;
    client.callbackSet(inbox.callback());
    client.binarySend(bytesOf("!text:from the server"));
    const std::vector<Bytes> received = inbox.await(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], bytesOf("from the server"));
    // The client sent its text as text frames and its binary as binary frames.
    std::vector<int> opcodes;
    for (int i = 0; i < 3; ++i) {
        const json frame = standin.nextEvent("frame");
        ASSERT_FALSE(frame.is_null());
        opcodes.push_back(frame.at("opcode"));
    }
    EXPECT_EQ(opcodes, (std::vector<int>{1, 1, 2}));
}

TEST(WebSocketStream, MessagesReachTheCallbackInOrderAcrossSenders)
{
    StandIn standin("echo");
    KZ::WebSocketClient client(standin.url(), 5000);
    Inbox inbox;
    client.callbackSet(inbox.callback());
    constexpr int kPerSender = 200;
    std::vector<std::thread> senders;
    for (int sender = 0; sender < 2; ++sender) {
        senders.emplace_back([&, sender] {
            for (int i = 0; i < kPerSender; ++i) {
                client.binarySend(bytesOf(std::to_string(sender) + ":" + std::to_string(i)));
            }
        });
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    const std::vector<Bytes> received = inbox.await(2 * kPerSender);
    ASSERT_EQ(received.size(), 2u * kPerSender);
    int next[2] = {0, 0};
    for (const Bytes& message : received) {
        const std::string text(message.begin(), message.end());
        const int sender = text[0] - '0';
        ASSERT_TRUE(sender == 0 || sender == 1) << text;
        EXPECT_EQ(text.substr(2), std::to_string(next[sender])) << "out of order";
        ++next[sender];
    }
}

TEST(WebSocketStream, EveryClientFrameIsMaskedWithAFreshKeyAndDestructionCloses)
{
    StandIn standin("echo");
    constexpr int kFrames = 8;
    {
        KZ::WebSocketClient client(standin.url(), 5000);
        Inbox inbox;
        client.callbackSet(inbox.callback());
        for (int i = 0; i < kFrames; ++i) {
            client.binarySend(pattern(50, static_cast<unsigned>(i)));
        }
        // Echoed intact: the server unmasked each frame with its own key.
        ASSERT_EQ(inbox.await(kFrames).size(), static_cast<size_t>(kFrames));
    }
    const std::vector<json> frames = standin.framesUntilClose();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames + 1));
    std::set<std::string> keys;
    for (const json& frame : frames) {
        EXPECT_TRUE(frame.at("masked").get<bool>());
        keys.insert(frame.at("key").get<std::string>());
    }
    EXPECT_EQ(keys.size(), frames.size()) << "a masking key was used twice";
    EXPECT_EQ(frames.back().at("opcode"), 8);
    EXPECT_EQ(frames.back().at("code"), 1000);
}

struct EndCase {
    const char* name;
    const char* command;
    const char* expected;
};

class WebSocketUnaskedEnd : public ::testing::TestWithParam<EndCase> {};

// A stream that ends while the owner still expects results: the end is the
// worker's error, reported once; sending afterwards raises.
TEST_P(WebSocketUnaskedEnd, BecomesTheWorkersError)
{
    StandIn standin("echo");
    KZ::WebSocketClient client(standin.url(), 5000);
    EndFlag ended;
    client.endObserve(ended.observer());
    Inbox inbox;
    client.callbackSet(inbox.callback());
    client.binarySend(bytesOf("before"));
    ASSERT_EQ(inbox.await(1).size(), 1u);
    client.binarySend(bytesOf(GetParam().command));
    ASSERT_TRUE(ended.await());

    EXPECT_THAT(raisedText([&] { client.workerOutcomeCheck(); }), HasSubstr(GetParam().expected));
    EXPECT_TRUE(client.workerOutcomeCheck()) << "the error is collected once";
    EXPECT_THAT(raisedText([&] { client.binarySend(bytesOf("after")); }),
                HasSubstr("WebSocket: connection error on send: "));
    EXPECT_EQ(inbox.messages().size(), 1u) << "no message after the end reached the callback";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, WebSocketUnaskedEnd,
    ::testing::Values(EndCase{"CloseFrame", "!close", "closed (status 1001: going away)"},
                      EndCase{"Dropped", "!drop", "WebSocket: connection error on receive: "},
                      // Announced in the frame header; never stored.
                      EndCase{"MessageAbove256MiB", "!huge", "closed (status 1009"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebSocketStream, MessageAbove256MiBIsAnsweredWithCloseStatus1009)
{
    StandIn standin("echo");
    KZ::WebSocketClient client(standin.url(), 5000);
    Inbox inbox;
    client.callbackSet(inbox.callback());
    client.binarySend(bytesOf("!huge"));
    const std::vector<json> frames = standin.framesUntilClose();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().at("opcode"), 8);
    EXPECT_EQ(frames.back().value("code", 0), 1009);
    EXPECT_TRUE(inbox.messages().empty());
}

namespace {

// The process's peak virtual size in KiB (VmPeak of /proc/self/status).
long peakVirtualKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmPeak:", 0) == 0) {
            return std::stol(line.substr(7));
        }
    }
    return -1;
}

}  // namespace

// A message within the limit gets room as its bytes arrive, not from the
// length its frame header announces.
TEST(WebSocketStream, AnAnnouncedMessageGetsNoRoomBeforeItsBytesArrive)
{
    StandIn standin("echo");
    KZ::WebSocketClient client(standin.url(), 5000);
    EndFlag ended;
    client.endObserve(ended.observer());
    Inbox inbox;
    client.callbackSet(inbox.callback());
    // One message both ways first: the client's threads have made their
    // stacks and allocator arenas (128 MiB of address space each at their
    // making) before the peak is taken, so only the announced room counts.
    client.binarySend(bytesOf("warm"));
    ASSERT_EQ(inbox.await(1).size(), 1u);
    const long before = peakVirtualKiB();
    ASSERT_GT(before, 0);
    constexpr long kAnnouncedMiB = 200;  // below the default limit of 256 MiB
    client.binarySend(bytesOf("!announce:" + std::to_string(kAnnouncedMiB << 20)));
    ASSERT_TRUE(ended.await()) << "the stand-in drops the connection after 10 bytes";
    EXPECT_LT(peakVirtualKiB() - before, (kAnnouncedMiB << 10) / 2);
    EXPECT_EQ(inbox.messages().size(), 1u);
}

// Pings that come faster than pongs leave: the latest is answered, but never
// one pong queued per ping (which a server that pings without reading could
// grow without end).
TEST(WebSocketStream, APingFloodIsAnsweredWithAtMostOnePongWaiting)
{
    StandIn standin("echo");
    KZ::WebSocketClient client(standin.url(), 5000);
    Inbox inbox;
    client.callbackSet(inbox.callback());
    constexpr int kPings = 2000;
    client.binarySend(bytesOf("!pings:" + std::to_string(kPings)));
    ASSERT_EQ(inbox.await(1).size(), 1u) << "the message after the pings";
    int pongs = 0;
    const json latest = standin.nextEvent([&](const json& event) {
        if (event.at("event") != "frame" || event.at("opcode") != 10) {
            return false;
        }
        ++pongs;
        return event.at("text") == std::to_string(kPings - 1);
    });
    ASSERT_FALSE(latest.is_null()) << "the latest ping was never answered";
    EXPECT_LT(pongs, kPings / 10) << "pongs queued one per ping";
}

TEST(WebSocketStream, CallbackErrorEndsTheWorkerAndClosesTheStream)
{
    StandIn standin("echo");
    KZ::WebSocketClient client(standin.url(), 5000);
    EndFlag ended;
    client.endObserve(ended.observer());
    int calls = 0;
    client.callbackSet([&](const Bytes&) {
        ++calls;
        throw std::runtime_error("result not decodable");
    });
    client.binarySend(bytesOf("one"));
    client.binarySend(bytesOf("two"));
    ASSERT_TRUE(ended.await());
    EXPECT_THAT(raisedText([&] { client.workerOutcomeCheck(); }), HasSubstr("result not decodable"));
    const std::vector<json> frames = standin.framesUntilClose();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().value("code", 0), 1011);
    EXPECT_EQ(calls, 1);
}

TEST(WebSocketStream, SilentServerTimesOutTheTextRequest)
{
    StandIn standin("echo");
    KZ::WebSocketClient client(standin.url(), 5000);
    client.binarySend(bytesOf("!mute"));
    EXPECT_THAT(raisedText([&] { client.textSendReceive("{}", 250); }),
                HasSubstr("Timeout 250 ms communicating with WebSocket server at " + standin.url()));
    EXPECT_FALSE(client.workerOutcomeCheck()) << "a time-out does not end the stream";
}

struct StuckPeerCase {
    const char* name;
    const char* command;
    size_t bytes_after;  // sent after the command, to fill the socket buffers
};

class WebSocketStuckPeer : public ::testing::TestWithParam<StuckPeerCase> {};

// Destruction waits for the close handshake at most min(time-out, 2 s), also
// when the peer no longer reads or never answers the close frame.
TEST_P(WebSocketStuckPeer, DestructionReturns)
{
    StandIn standin("echo");
    auto client = std::make_unique<KZ::WebSocketClient>(standin.url(), 400);
    client->binarySend(bytesOf(GetParam().command));
    const Bytes chunk(1 << 20, 0x5A);
    for (size_t sent = 0; sent < GetParam().bytes_after; sent += chunk.size()) {
        client->binarySend(chunk);
    }
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Generous: the bound is 400 ms; a hang would never return at all.
    EXPECT_LT(elapsed, std::chrono::seconds(15));
}

INSTANTIATE_TEST_SUITE_P(Peers, WebSocketStuckPeer,
                         ::testing::Values(StuckPeerCase{"StoppedReading", "!deaf", size_t(64) << 20},
                                           StuckPeerCase{"NeverAnswersClose", "!mute", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The owner may drop the client from inside its callback (the last result
// ends a session): the worker then winds down on its own.
TEST(WebSocketStream, ClientDestroyedFromItsOwnCallback)
{
    StandIn standin("echo");
    auto client = std::make_unique<KZ::WebSocketClient>(standin.url(), 5000);
    EndFlag destroyed;
    auto signal = destroyed.observer();
    client->callbackSet([&](const Bytes&) {
        client.reset();
        signal();
    });
    client->binarySend(bytesOf("last"));
    ASSERT_TRUE(destroyed.await());
    EXPECT_EQ(client, nullptr);
    // The socket goes away with the session.
    EXPECT_FALSE(standin.nextEvent("eof").is_null());
}

// A callback that re-enters: sending works, waiting for a reply on the
// worker itself is refused instead of stalling the stream.
TEST(WebSocketStream, CallbackMaySendButNotWaitForAReply)
{
    StandIn standin("echo");
    KZ::WebSocketClient client(standin.url(), 5000);
    Inbox inbox;
    std::string refusal;
    auto collect = inbox.callback();
    client.callbackSet([&](const Bytes& message) {
        if (message == bytesOf("first")) {
            refusal = raisedText([&] { client.textSendReceive("{}", -1); });
            client.binarySend(bytesOf("second"));
        }
        collect(message);
    });
    client.binarySend(bytesOf("first"));
    const std::vector<Bytes> received = inbox.await(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], bytesOf("second"));
    EXPECT_THAT(refusal, HasSubstr("cannot wait for a reply on the stream's own worker"));
    EXPECT_FALSE(client.workerOutcomeCheck());
}

// Messages that arrive before any callback is installed wait for one.
TEST(WebSocketStream, EmptyCallbackKeepsMessagesUntilOneIsInstalled)
{
    StandIn standin("echo");
    KZ::WebSocketClient client(standin.url(), 5000);
    client.callbackSet(nullptr);
    client.binarySend(bytesOf("kept"));
    // The echo has been written back by the time the server reports the next frame.
    client.binarySend(bytesOf("marker"));
    ASSERT_FALSE(standin.nextEvent([](const json& e) { return e.at("event") == "frame" && e.at("length") == 6; })
                     .is_null());
    Inbox inbox;
    client.callbackSet(inbox.callback());
    const std::vector<Bytes> received = inbox.await(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], bytesOf("kept"));
    EXPECT_EQ(received[1], bytesOf("marker"));
}

}  // namespace
