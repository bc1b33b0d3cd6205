#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_data_stream_ordered.h"
#include "Core/kz_data_stream_socket.h"
#include "Utilities/kz_exception.h"
#include "Utilities/kz_json_helpers.h"
#include "server/kz_socket.h"
#include "tests/streams/loopback_pair.h"
#include "tests/streams/stream_test_helpers.h"

namespace {

using kztest::LoopbackPair;
using KZ::json;
namespace protocol = KZ::main_protocol;

TEST(TensorFraming, AMessageBecomesARawByteTensor)
{
    LoopbackPair pair;
    const std::string payload = "\x01\x02\x03 raw bytes of a frame";
    pair.peerSendMessage(payload);

    KZ::BasicTensor tensor(5, "old", {2, 2}, KZ_FLT);
    EXPECT_EQ(protocol::read(pair.local, &tensor, false), payload.size());
    EXPECT_EQ(tensor.m_id, 0);
    EXPECT_EQ(tensor.m_name, "");
    EXPECT_EQ(tensor.m_shape, (KZ::BasicTensor::shape_t{payload.size()}));
    EXPECT_EQ(tensor.dataTypeGet(), KZ_UNDEFINED);
    EXPECT_EQ(tensor.m_elem_size, 1u);
    EXPECT_EQ(tensor.m_quant_params.m_axis, -1);
    EXPECT_EQ(kztest::tensorBytes(tensor), payload);

    // The bytes travel with the tensor when it moves.
    KZ::BasicTensor moved = std::move(tensor);
    EXPECT_EQ(kztest::tensorBytes(moved), payload);
    moved.reshapeTo({payload.size()}, KZ_UINT8);
    EXPECT_EQ(moved.data<uint8_t>()[0], 1);
}

TEST(TensorFraming, ZeroLengthMessageLeavesAnEmptyTensor)
{
    LoopbackPair pair;
    pair.peerSendMessage("");
    KZ::BasicTensor tensor;
    EXPECT_EQ(protocol::read(pair.local, &tensor, false), 0u);
    EXPECT_EQ(tensor.m_shape, (KZ::BasicTensor::shape_t{0}));
    EXPECT_EQ(tensor.m_linear_size, 0u);
}

TEST(TensorFraming, PeerClosingBeforeAMessageIsASilentEnd)
{
    LoopbackPair pair;
    pair.peerClose();
    KZ::BasicTensor tensor;
    EXPECT_EQ(protocol::read(pair.local, &tensor, false), 0u);
}

TEST(TensorFraming, CutShortPayloadRaisesAndLeavesTheTensorAlone)
{
    for (const uint32_t announced : {10u, 0xFFFFFFFFu}) {
        LoopbackPair pair;
        pair.peerSendHeader(announced);
        pair.peerSend("abcd");
        pair.peerClose();
        KZ::BasicTensor tensor(3, "kept", {1}, KZ_INT32);
        kztest::expectKZError([&] { protocol::read(pair.local, &tensor, true); }, KZ::ERR_OPERATION_FAILED,
                              "Connection closed after 4 of " + std::to_string(announced));
        EXPECT_EQ(tensor.m_id, 3);
        EXPECT_EQ(tensor.m_name, "kept");
    }
}

TEST(TensorFraming, PartialLengthPrefixRaises)
{
    LoopbackPair pair;
    pair.peerSend(std::string("\x00\x00\x01", 3));
    pair.peerClose();
    KZ::BasicTensor tensor;
    kztest::expectKZError([&] { protocol::read(pair.local, &tensor, true); }, KZ::ERR_OPERATION_FAILED,
                          "Fail to read incoming packet length from socket 127.0.0.1");
}

// The socket stream over 127.0.0.1: framed tensors in, MessagePack results out.
class SocketStreamTest : public ::testing::Test {
protected:
    LoopbackPair pair;
    std::unique_ptr<KZ::CoreDataStreamSocket> stream =
        std::make_unique<KZ::CoreDataStreamSocket>(std::move(pair.local));
};

TEST_F(SocketStreamTest, ReadsOneMessagePerInputUntilTheEndMarker)
{
    pair.peerSendMessage("frame0-input0");
    pair.peerSendMessage("frame0-input1");
    pair.peerSendMessage("frame1-input0");
    pair.peerSendMessage("frame1-input1");
    pair.peerSendMessage("");

    for (int expected = 0; expected < 2; ++expected) {
        auto frame = kztest::freshFrame(2);
        int number = -1;
        ASSERT_TRUE(stream->frameRead(frame, &number));
        EXPECT_EQ(number, expected);
        const std::string prefix = "frame" + std::to_string(expected);
        EXPECT_EQ(kztest::tensorBytes(frame[0]), prefix + "-input0");
        EXPECT_EQ(kztest::tensorBytes(frame[1]), prefix + "-input1");
    }
    auto frame = kztest::freshFrame(2);
    int number = -1;
    EXPECT_FALSE(stream->frameRead(frame, &number));
    EXPECT_EQ(number, 2);
}

TEST_F(SocketStreamTest, PeerClosingEndsTheInput)
{
    pair.peerSendMessage("only");
    pair.peerClose();
    auto frame = kztest::freshFrame(1);
    EXPECT_TRUE(stream->frameRead(frame, nullptr));
    frame = kztest::freshFrame(1);
    EXPECT_FALSE(stream->frameRead(frame, nullptr));
}

TEST_F(SocketStreamTest, APayloadCutShortIsAnErrorNotAFrame)
{
    pair.peerSendHeader(1000);
    pair.peerSend("just a few bytes");
    pair.peerClose();
    auto frame = kztest::freshFrame(1);
    kztest::expectKZError([&] { stream->frameRead(frame, nullptr); }, KZ::ERR_OPERATION_FAILED,
                          "Connection closed after 16 of 1000");
}

TEST_F(SocketStreamTest, AFrameWithoutTensorsIsRefused)
{
    auto frame = kztest::freshFrame(0);
    kztest::expectKZError([&] { stream->frameRead(frame, nullptr); }, KZ::ERR_INCORRECT_PARAMETER,
                          "the model has no inputs");
}

TEST_F(SocketStreamTest, EachResultIsOneMessagePackMessage)
{
    KZ::BasicTensor tensor(1, "out", {3}, KZ_UINT8);
    tensor.data<uint8_t>()[2] = 9;
    const json result = json::array({json{{"score", 0.5}, {"label", "cat"}}, KZ::JsonHelper::tensorSerialize(tensor)});
    stream->resultWrite(json(result), 0);
    stream->errorReport(json{{"success", false}, {"msg", "boom"}});

    const std::string first = pair.peerReceiveMessage();
    EXPECT_EQ(json::from_msgpack(first), result);
    json as_text;
    EXPECT_THROW(as_text = json::parse(first), json::parse_error);  // binary, not JSON text
    const json error = json::from_msgpack(pair.peerReceiveMessage());
    EXPECT_EQ(error["msg"], "boom");
}

TEST_F(SocketStreamTest, OrderedResultsLeaveInFrameOrder)
{
    auto ordered = std::make_shared<KZ::CoreDataStreamOrdered>(std::move(stream));
    ordered->resultWrite(json(2), 2);
    ordered->resultWrite(json(0), 0);
    ordered->resultWrite(json(1), 1);
    for (int expected = 0; expected < 3; ++expected) {
        EXPECT_EQ(json::from_msgpack(pair.peerReceiveMessage()), expected);
    }
}

TEST_F(SocketStreamTest, DestroyingTheStreamClosesTheConnection)
{
    stream.reset();
    std::vector<char> buffer;
    EXPECT_EQ(protocol::read(pair.peer, buffer, false), 0u);
}

TEST(SocketStream, AClosedConnectionFailsWithTheRemoteEndpointError)
{
    asio::io_context io;
    KZ::CoreDataStreamSocket stream{KZ::main_protocol::socket_t(io)};
    auto frame = kztest::freshFrame(1);
    try {
        stream.frameRead(frame, nullptr);
        FAIL() << "reading from an unconnected socket succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("remote_endpoint", 0), 0u) << e.what();
    }
}

}  // namespace

namespace {

// A peer that takes no result: the write gives up after the device timeout
// (id 6), the stream ends (reading ends, later writes fail at once) instead
// of every later write waiting again.
TEST(SocketStreamStall, AWriteThePeerDoesNotTakeFailsAndEndsTheStream)
{
    kztest::LoopbackPair pair;
    pair.peer.set_option(asio::socket_base::receive_buffer_size(4096));
    KZ::CoreDataStreamSocket stream(std::move(pair.local), 200.0);

    // Without the bound the write would block for ever: the watchdog then
    // closes the peer, which fails the write with another error than a timeout.
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!finished.wait_for(guard, std::chrono::seconds(30), [&] { return done; })) {
            pair.peerClose();
        }
    });

    const json big = std::string(256 * 1024, 'x');
    int written = 0;
    KZ::KZErrorID failure = KZ::ERR_NONE;
    try {
        for (; written < 200; ++written) {
            stream.resultWrite(json(big), written);
        }
    } catch (const KZException& error) {
        failure = error.id();
    }
    {
        const std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    finished.notify_all();
    watchdog.join();

    EXPECT_EQ(failure, KZ::ERR_TIMEOUT);
    EXPECT_LT(written, 200);
    auto frame = kztest::freshFrame(1);
    EXPECT_FALSE(stream.frameRead(frame, nullptr)) << "the stream has ended";
    EXPECT_THROW(stream.resultWrite(json(1), written + 1), KZException);
}

}  // namespace
