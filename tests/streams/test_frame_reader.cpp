// The buffered reader: several messages per receive, messages split across
// receives, and the limits and failures of the plain framing read.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/kz_frame_reader.h"
#include "tests/streams/loopback_pair.h"
#include "tests/streams/stream_test_helpers.h"

namespace {

using kztest::LoopbackPair;
using KZ::main_protocol::FrameReader;

std::string header(uint32_t length)
{
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

std::string framed(const std::string& payload)
{
    return header(static_cast<uint32_t>(payload.size())) + payload;
}

std::string patternBytes(size_t count, size_t seed)
{
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    }
    return bytes;
}

std::string readText(FrameReader& reader, LoopbackPair& pair)
{
    std::vector<char> buffer;
    const size_t length = reader.read(pair.local, buffer, false);
    EXPECT_EQ(length, buffer.size());
    return std::string(buffer.begin(), buffer.end());
}

TEST(FrameReader, MessagesOfOneSegmentAreTakenInOrderFromOneReceive)
{
    LoopbackPair pair;
    const std::vector<std::string> payloads = {"first", "", "third message", patternBytes(3000, 5)};
    std::string segment;
    for (const std::string& payload : payloads) {
        segment += framed(payload);
    }
    pair.peerSend(segment);
    pair.peerClose();

    FrameReader reader;
    EXPECT_EQ(readText(reader, pair), payloads[0]);
    // The rest came with the first receive and waits in the reader.
    EXPECT_EQ(reader.buffered(), segment.size() - 4 - payloads[0].size());
    for (size_t i = 1; i < payloads.size(); ++i) {
        EXPECT_EQ(readText(reader, pair), payloads[i]) << i;
    }
    EXPECT_EQ(reader.buffered(), 0u);
    std::vector<char> buffer;
    EXPECT_EQ(reader.read(pair.local, buffer, false), 0u) << "the peer closed between messages";
}

// Every length and payload cut at every byte, and a payload larger than one
// receive whose start came with the message before it: each arrives whole.
TEST(FrameReader, MessagesSplitAcrossManySendsArriveWhole)
{
    LoopbackPair pair;
    pair.peer.set_option(asio::ip::tcp::no_delay(true));
    const std::string small = "split byte by byte";
    const std::string large = patternBytes(3 * FrameReader::kCapacity + 11, 9);
    std::thread sender([&] {
        for (const char byte : framed(small)) {
            pair.peerSend(std::string(1, byte));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::string rest = framed("x") + framed(large);
        const size_t cut = 100;  // the large message's length and first bytes go with "x"
        pair.peerSend(rest.substr(0, cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pair.peerSend(rest.substr(cut));
    });
    FrameReader reader;
    EXPECT_EQ(readText(reader, pair), small);
    EXPECT_EQ(readText(reader, pair), "x");
    EXPECT_EQ(readText(reader, pair), large);
    sender.join();
}

// A length above the limit is refused as soon as it is taken, although its
// payload has not come (the peer keeps the connection open): nothing waits
// for it or is allocated for it.
TEST(FrameReader, ALengthAboveTheLimitBehindAMessageIsRefusedBeforeItsPayload)
{
    LoopbackPair pair;
    pair.peerSend(framed("fits") + header(1001) + "abc");
    FrameReader reader;
    std::vector<char> buffer;
    EXPECT_EQ(reader.read(pair.local, buffer, false, 1000), 4u);
    std::vector<char> refused;
    auto outcome = std::async(std::launch::async, [&] {
        kztest::expectKZError([&] { reader.read(pair.local, refused, false, 1000); }, KZ::ERR_OVERFLOW,
                              "A message of 1001 bytes from socket 127.0.0.1 exceeds the limit of 1000 bytes");
    });
    if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        pair.peerClose();  // ends the read that waited for the payload
        ADD_FAILURE() << "the refusal waited for the payload";
    }
    outcome.get();
    EXPECT_EQ(refused.capacity(), 0u);
    EXPECT_EQ(reader.buffered(), 3u) << "the payload's bytes that came stay untaken";
}

// Ends behind a whole message in the same segment fail as the plain read's do.
TEST(FrameReader, AnEndBehindABufferedMessageFailsAsAPlainReadWould)
{
    struct Case {
        std::string tail;
        bool quiet;
        KZ::KZErrorID id;
        std::string needle;
    };
    const std::vector<Case> cases = {
        {std::string("\x00\x01", 2), false, KZ::ERR_OPERATION_FAILED, "Fail to read incoming packet length"},
        {std::string("\x00\x01", 2), true, KZ::ERR_OPERATION_FAILED, "Fail to read incoming packet length"},
        {header(10) + "abcd", false, KZ::ERR_OPERATION_FAILED, "Connection closed after 4 of 10 payload bytes"},
        {header(10) + "abcd", true, KZ::ERR_OPERATION_FAILED, "Connection closed after 4 of 10 payload bytes"},
        {header(0xFFFFFFFFu) + "abcd", true, KZ::ERR_OPERATION_FAILED, "Connection closed after 4 of 4294967295"},
    };
    for (const Case& c : cases) {
        LoopbackPair pair;
        pair.peerSend(framed("whole") + c.tail);
        pair.peerClose();
        FrameReader reader;
        EXPECT_EQ(readText(reader, pair), "whole");
        std::vector<char> buffer;
        kztest::expectKZError([&] { reader.read(pair.local, buffer, c.quiet); }, c.id, c.needle);
        EXPECT_LT(buffer.capacity(), 1024u * 1024u) << "memory follows the bytes that came, not the length";
    }
}

// Payloads thrown away, small ones buffered with their neighbours and large
// ones spanning many receives, leave every next message whole; one the peer
// ends early fails as a read would.
TEST(FrameReader, SkippedPayloadsLeaveTheNextMessagesWhole)
{
    const std::vector<size_t> sizes = {0, 10, FrameReader::kCapacity - 3, 5 * FrameReader::kCapacity + 7};
    LoopbackPair pair;
    std::thread sender([&] {
        std::string all;
        for (size_t i = 0; i < sizes.size(); ++i) {
            all += framed(patternBytes(sizes[i], i)) + framed("next " + std::to_string(i));
        }
        all += header(100) + "cut";
        // Pieces that do not fall on message boundaries.
        for (size_t at = 0; at < all.size(); at += 40000) {
            pair.peerSend(all.substr(at, 40000));
        }
        pair.peerClose();
    });
    FrameReader reader;
    for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        uint32_t length = 0;
        ASSERT_TRUE(reader.lengthRead(pair.local, &length, false));
        ASSERT_EQ(length, sizes[i]);
        EXPECT_TRUE(reader.skip(pair.local, length, false));
        EXPECT_EQ(readText(reader, pair), "next " + std::to_string(i));
    }
    uint32_t length = 0;
    ASSERT_TRUE(reader.lengthRead(pair.local, &length, false));
    kztest::expectKZError([&] { reader.skip(pair.local, length, false); }, KZ::ERR_OPERATION_FAILED,
                          "Connection closed after 3 of 100 payload bytes");
    sender.join();
}

TEST(FrameReader, TensorsTakeTheirBytesFromTheBuffer)
{
    LoopbackPair pair;
    pair.peerSend(framed("one") + framed("two") + framed(""));
    FrameReader reader;
    for (const std::string expected : {"one", "two"}) {
        KZ::BasicTensor tensor;
        EXPECT_EQ(reader.read(pair.local, &tensor, false), expected.size());
        EXPECT_EQ(kztest::tensorBytes(tensor), expected);
    }
    KZ::BasicTensor end;
    EXPECT_EQ(reader.read(pair.local, &end, false), 0u);
    EXPECT_EQ(end.m_shape, (KZ::BasicTensor::shape_t{0}));
}

}  // namespace
