#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_data_stream_ordered.h"
#include "Core/kz_data_stream_socket.h"
#include "Core/kz_read_stop.h"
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

KZ::SocketStreamLimits limitsOf(size_t frames_in_flight, std::chrono::milliseconds write_timeout)
{
    KZ::SocketStreamLimits limits;
    limits.frames_in_flight = frames_in_flight;
    limits.write_timeout = write_timeout;
    return limits;
}

// Closes the peer when the test has not finished in time, so that a stream
// that waits for ever makes the test fail instead of hanging.
class Watchdog {
public:
    explicit Watchdog(kztest::LoopbackPair& pair)
        : m_thread([this, &pair] {
              std::unique_lock<std::mutex> guard(m_lock);
              if (!m_finished.wait_for(guard, std::chrono::seconds(30), [this] { return m_done; })) {
                  pair.peerClose();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> guard(m_lock);
            m_done = true;
        }
        m_finished.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_finished;
    bool m_done = false;
    std::thread m_thread;
};

// One frameRead on a thread of its own: the frame's bytes, "<end>" once the
// stream has ended, or what the read raised.
class BackgroundRead {
public:
    explicit BackgroundRead(KZ::CoreDataStreamSocket& stream)
        : m_thread([this, &stream] {
              auto frame = kztest::freshFrame(1);
              try {
                  m_result.set_value(stream.frameRead(frame, nullptr) ? kztest::tensorBytes(frame[0]) : "<end>");
              } catch (...) {
                  m_result.set_exception(std::current_exception());
              }
          })
    {
    }
    ~BackgroundRead()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    BackgroundRead(const BackgroundRead&) = delete;
    BackgroundRead& operator=(const BackgroundRead&) = delete;

    bool doneWithin(std::chrono::milliseconds time) const
    {
        return m_read.wait_for(time) == std::future_status::ready;
    }
    // Waits for the read to end; raises what it raised.
    std::string get()
    {
        m_thread.join();
        return m_read.get();
    }

private:
    std::promise<std::string> m_result;
    std::future<std::string> m_read = m_result.get_future();
    std::thread m_thread;  // last: it uses the promise
};

// A peer that takes no result: writing never waits for it (the results wait
// in the stream's queue); once it has taken nothing for the write time-out it
// is given up: reading ends, later results are dropped without an error.
TEST(SocketStreamStall, AClientThatTakesNoResultIsGivenUpAfterTheWriteTimeout)
{
    kztest::LoopbackPair pair;
    pair.peer.set_option(asio::socket_base::receive_buffer_size(4096));
    KZ::CoreDataStreamSocket stream(std::move(pair.local), limitsOf(0, std::chrono::milliseconds(200)));
    const Watchdog watchdog(pair);

    const json big = std::string(256 * 1024, 'x');
    for (int written = 0; written < 100; ++written) {
        stream.resultWrite(json(big), written);  // returns although the peer takes nothing
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stream.receiverGone() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stream.receiverGone());
    EXPECT_FALSE(stream.resultsDrain()) << "the results were dropped, not written";
    auto frame = kztest::freshFrame(1);
    EXPECT_FALSE(stream.frameRead(frame, nullptr)) << "the stream has ended";
    EXPECT_NO_THROW(stream.resultWrite(json(1), 100));
}

// A client whose results all wait counts them as frames in flight: at the
// limit nothing more is read from it until a result has left.
TEST(SocketStreamStall, ReadingWaitsWhileTheFramesInFlightAreAtTheLimit)
{
    kztest::LoopbackPair pair;
    KZ::CoreDataStreamSocket stream(std::move(pair.local), limitsOf(2, std::chrono::seconds(30)));
    const Watchdog watchdog(pair);
    for (int i = 0; i < 3; ++i) {
        pair.peerSendMessage("frame" + std::to_string(i));
    }
    for (int i = 0; i < 2; ++i) {
        auto frame = kztest::freshFrame(1);
        ASSERT_TRUE(stream.frameRead(frame, nullptr));
    }
    BackgroundRead third(stream);
    EXPECT_FALSE(third.doneWithin(std::chrono::milliseconds(300))) << "a third frame was read while two were in flight";
    stream.errorReport(json{{"success", false}});  // belongs to no frame: frees no place
    EXPECT_FALSE(third.doneWithin(std::chrono::milliseconds(300)));
    stream.resultWrite(json(0), 0);
    EXPECT_TRUE(third.doneWithin(std::chrono::seconds(30)));
    EXPECT_EQ(third.get(), "frame2");
}

// Frames that one receive took along wait in the reader behind the limit
// just as frames still in the kernel would: none is taken without a place.
TEST(SocketStreamStall, FramesAlreadyReceivedWaitForAPlace)
{
    kztest::LoopbackPair pair;
    KZ::CoreDataStreamSocket stream(std::move(pair.local), limitsOf(1, std::chrono::seconds(30)));
    const Watchdog watchdog(pair);
    std::string segment;
    for (int i = 0; i < 3; ++i) {
        const std::string payload = "frame" + std::to_string(i);
        segment += std::string{0, 0, 0, static_cast<char>(payload.size())} + payload;
    }
    pair.peerSend(segment);
    auto frame = kztest::freshFrame(1);
    ASSERT_TRUE(stream.frameRead(frame, nullptr));
    ASSERT_GT(stream.reader().buffered(), 0u) << "the next frames came with the first";
    for (int next = 1; next < 3; ++next) {
        BackgroundRead taken(stream);
        EXPECT_FALSE(taken.doneWithin(std::chrono::milliseconds(300)))
            << "frame " << next << " was taken while the only place was held";
        stream.resultWrite(json(next - 1), next - 1);
        EXPECT_EQ(pair.peerReceiveMessage().size(), 1u);
        EXPECT_TRUE(taken.doneWithin(std::chrono::seconds(30)));
        EXPECT_EQ(taken.get(), "frame" + std::to_string(next));
    }
}

// A stream of one frame in flight that has read its first frame.
class SocketStreamAtLimit : public ::testing::Test {
protected:
    void SetUp() override
    {
        pair.peerSendMessage("frame0");
        auto first = kztest::freshFrame(1);
        ASSERT_TRUE(stream.frameRead(first, nullptr));
    }

    kztest::LoopbackPair pair;
    KZ::CoreDataStreamSocket stream{std::move(pair.local), limitsOf(1, std::chrono::seconds(30))};
    const Watchdog watchdog{pair};
};

// A client that keeps no more frames under way than the limit sends again
// only once a result has reached it. The connection at the limit waits for
// that frame (or for the client to go), and takes it.
TEST_F(SocketStreamAtLimit, TakesTheFrameSentAfterAResult)
{
    BackgroundRead second(stream);
    EXPECT_FALSE(second.doneWithin(std::chrono::milliseconds(300)));
    stream.resultWrite(json(0), 0);
    EXPECT_EQ(pair.peerReceiveMessage().size(), 1u);
    EXPECT_FALSE(second.doneWithin(std::chrono::milliseconds(300))) << "a frame was read before the client sent one";
    pair.peerSendMessage("frame1");
    EXPECT_TRUE(second.doneWithin(std::chrono::seconds(30)));
    EXPECT_EQ(second.get(), "frame1");
}

// A client that is reset while it has sent nothing more ends the read,
// although no place ever comes back.
TEST_F(SocketStreamAtLimit, AClientResetEndsTheRead)
{
    BackgroundRead second(stream);
    EXPECT_FALSE(second.doneWithin(std::chrono::milliseconds(300)));
    pair.peerReset();
    EXPECT_TRUE(second.doneWithin(std::chrono::seconds(30))) << "the read waits for ever";
    EXPECT_EQ(second.get(), "<end>");
    EXPECT_TRUE(stream.receiverGone());
}

TEST(SocketStreamStall, AnInputAboveTheLimitIsRefusedUnread)
{
    kztest::LoopbackPair pair;
    KZ::SocketStreamLimits limits;
    limits.max_input_bytes = 1000;
    KZ::CoreDataStreamSocket stream(std::move(pair.local), limits);
    pair.peerSendMessage(std::string(1000, 'a'));
    pair.peerSendHeader(1001);
    auto frame = kztest::freshFrame(1);
    ASSERT_TRUE(stream.frameRead(frame, nullptr));
    kztest::expectKZError([&] { stream.frameRead(frame, nullptr); }, KZ::ERR_OVERFLOW,
                          "A message of 1001 bytes from socket 127.0.0.1 exceeds the limit of 1000 bytes");
}

// Bytes that have arrived on a connection and not been read yet.
uint64_t unreadBytes(int fd)
{
    int unread = 0;
    EXPECT_EQ(::ioctl(fd, FIONREAD, &unread), 0);
    return static_cast<uint64_t>(unread);
}

// A stopping server marks, on each connection, how far the client's bytes
// had arrived. The stream takes those (a frame begun before the stop whole)
// and ends at the next frame boundary, however much more the client sends
// afterwards: on Linux a read-side shutdown alone would let it read on.
// Marked with nothing read yet, and after a read that took every byte into
// the reader's buffer; by the kernel's count of received bytes, and by the
// count of unread bytes where the kernel does not report the former.
TEST(SocketStreamReadStop, TheStreamEndsAtTheFirstFrameBoundaryPastWhatHadArrived)
{
    for (const bool by_unread_count : {false, true}) {
        for (const bool read_one_first : {false, true}) {
            SCOPED_TRACE(std::string(by_unread_count ? "unread count" : "received count") +
                         (read_one_first ? ", one frame read before the stop" : ", nothing read before the stop"));
            kztest::LoopbackPair pair;
            const auto stop = std::make_shared<KZ::ReadStop>();
            KZ::SocketStreamLimits limits;
            limits.read_stop = stop;
            KZ::CoreDataStreamSocket stream(std::move(pair.local), limits);
            const int fd = stream.socket().native_handle();

            pair.peerSendMessage("frame-a");
            pair.peerSendMessage("frame-b");
            pair.peerSendHeader(7);
            pair.peerSend("fra");  // frame-c begins before the stop
            const uint64_t sent = 3 * 4 + 7 + 7 + 3;

            std::vector<std::string> taken;
            const auto readOne = [&] {
                auto frame = kztest::freshFrame(1);
                if (!stream.frameRead(frame, nullptr)) {
                    return false;
                }
                taken.push_back(kztest::tensorBytes(frame[0]));
                return true;
            };
            if (read_one_first) {
                ASSERT_TRUE(readOne());
            }
            // Everything sent has arrived (loopback: at once) before the stop.
            while (stream.reader().received() + unreadBytes(fd) != sent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (by_unread_count) {
                stop->markUnread(unreadBytes(fd));
            } else {
                stop->markFrom(fd);
            }

            pair.peerSend("me-c");
            pair.peerSendMessage("frame-d");
            pair.peerSendMessage("frame-e");
            pair.peerClose();  // without the stop the stream would read on to here
            while (readOne()) {
            }
            EXPECT_EQ(taken, (std::vector<std::string>{"frame-a", "frame-b", "frame-c"}));
        }
    }
}

// The stop comes while the stream's command still waits unread, frames sent
// in time behind it: the command loop reads the command (and, in the same
// receive, those frames) after the stop and hands its reader to the stream,
// which takes those frames and none the client sends after the stop.
TEST(SocketStreamReadStop, AStreamCommandReadAfterTheStopTakesNoLaterFrames)
{
    kztest::LoopbackPair pair;
    const auto stop = std::make_shared<KZ::ReadStop>();
    const std::string command(40, 'c');
    pair.peerSendMessage(command);
    pair.peerSendMessage("frame-a");
    pair.peerSendMessage("frame-b");
    const uint64_t sent = 3 * 4 + command.size() + 7 + 7;
    const int fd = pair.local.native_handle();
    while (unreadBytes(fd) != sent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop->markFrom(fd);

    protocol::FrameReader reader;  // the command loop's
    std::vector<char> message;
    ASSERT_EQ(reader.read(pair.local, message, false), command.size());

    KZ::SocketStreamLimits limits;
    limits.read_stop = stop;
    KZ::CoreDataStreamSocket stream(std::move(pair.local), limits, std::move(reader));
    pair.peerSendMessage("frame-c");  // after the stop
    pair.peerSendMessage("frame-d");
    pair.peerClose();
    std::vector<std::string> taken;
    for (;;) {
        auto frame = kztest::freshFrame(1);
        if (!stream.frameRead(frame, nullptr)) {
            break;
        }
        taken.push_back(kztest::tensorBytes(frame[0]));
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"frame-a", "frame-b"}));
}

}  // namespace
