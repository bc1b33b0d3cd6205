/*
 * Exercises the message framing of protocol::write and protocol::read over a loopback connection,
 * with the test acting as the peer through LoopbackPair. A message is a four-byte big-endian
 * length followed by that many payload bytes, and both functions return the payload length. A read
 * also returns 0 when the peer closes between messages, while an end inside a prefix or payload
 * raises an error. The quiet flag turns a failed write into a return of 0 but does not silence
 * those read errors.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kz_exception.h"
#include "server/kz_socket.h"
#include "tests/streams/loopback_pair.h"

namespace {

using kztest::LoopbackPair;
namespace protocol = KZ::main_protocol;

// Runs fn, which must raise a KZException with the given id whose text holds needle.
template <typename Fn>
void expectKZError(Fn&& fn, KZ::KZErrorID id, const std::string& needle)
{
    // FAIL returns from this function, which is why it must be void; an exception of another type
    // is not caught and reaches the calling test.
    try {
        fn();
        FAIL() << "expected an error holding '" << needle << "'";
    } catch (const KZException& e) {
        EXPECT_EQ(e.id(), id) << e.what();
        EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
    }
}

std::string patternBytes(size_t count)
{
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        // The factor 131 is odd, so all 256 byte values occur before the pattern repeats (7, 138,
        // 13, ...), and a lost or shifted byte shows up in a comparison.
        bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    }
    return bytes;
}

TEST(Framing, WriteOfAnEmptyPayloadIsTheFourZeroBytes)
{
    LoopbackPair pair;
    // A null pointer is allowed when the size is 0, and the 0 returned here is the payload length,
    // not a failure.
    EXPECT_EQ(protocol::write(pair.local, nullptr, 0, false), 0u);
    EXPECT_EQ(pair.peerReceive(4), std::string(4, '\0'));
}

TEST(Framing, WritePrefixesTheBigEndianLength)
{
    LoopbackPair pair;
    const std::string payload = patternBytes(300);
    EXPECT_EQ(protocol::write(pair.local, payload.data(), payload.size(), false), 300u);
    // 300 is 0x012C, hence the bytes 00 00 01 2C. The explicit length 4 is needed because the
    // literal starts with zero bytes, which would otherwise end the string.
    EXPECT_EQ(pair.peerReceive(4), std::string("\x00\x00\x01\x2C", 4));
    EXPECT_EQ(pair.peerReceive(300), payload);
}

TEST(Framing, ReadReturnsMessagesOneByOne)
{
    LoopbackPair pair;
    // Large enough that the buffer has to grow several times.
    const std::string big = patternBytes(3 * 1024 * 1024 + 17);
    pair.peerSendMessage("first");
    // Sending needs its own thread: a payload of 3 MiB may not fit the socket buffers, and the
    // send would then block until this thread reads.
    std::thread sender([&] { pair.peerSendMessage(big); });

    std::vector<char> buffer;
    EXPECT_EQ(protocol::read(pair.local, buffer, false), 5u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "first");

    std::vector<unsigned char> bytes;
    EXPECT_EQ(protocol::read(pair.local, bytes, false), big.size());
    sender.join();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), big);
}

TEST(Framing, ZeroLengthMessageEmptiesTheBuffer)
{
    LoopbackPair pair;
    pair.peerSendMessage("");
    // Old content in the buffer makes it visible that an empty message clears it.
    std::vector<char> buffer = {'x', 'y'};
    EXPECT_EQ(protocol::read(pair.local, buffer, false), 0u);
    EXPECT_TRUE(buffer.empty());
}

TEST(Framing, PeerClosingBetweenMessagesIsASilentEnd)
{
    for (const bool quiet : {false, true}) {
        LoopbackPair pair;
        pair.peerSendMessage("last");
        pair.peerClose();
        std::vector<char> buffer;
        EXPECT_EQ(protocol::read(pair.local, buffer, quiet), 4u);
        // The end between messages gives 0 without an exception in both modes.
        EXPECT_EQ(protocol::read(pair.local, buffer, quiet), 0u) << "quiet " << quiet;
    }
}

TEST(Framing, PartialLengthPrefixRaisesEvenWhenQuiet)
{
    for (const bool quiet : {false, true}) {
        LoopbackPair pair;
        // Only two of the four length bytes arrive, so this end falls inside a message and must
        // not look like an orderly close.
        pair.peerSend(std::string("\x00\x01", 2));
        pair.peerClose();
        std::vector<char> buffer;
        expectKZError([&] { protocol::read(pair.local, buffer, quiet); }, KZ::ERR_OPERATION_FAILED,
                      "Fail to read incoming packet length from socket 127.0.0.1");
    }
}

TEST(Framing, HugeAnnouncedLengthAllocatesOnlyWhatArrives)
{
    LoopbackPair pair;
    pair.peerSendHeader(0xFFFFFFFFu);
    pair.peerSend(patternBytes(100));
    pair.peerClose();

    std::vector<char> buffer;
    expectKZError([&] { protocol::read(pair.local, buffer, false); }, KZ::ERR_OPERATION_FAILED,
                  "Connection closed after 100 of 4294967295 payload bytes");
    // Memory followed the 100 bytes that came, not the 4 GiB announced.
    EXPECT_LT(buffer.capacity(), 1024u * 1024u);
    // The bytes that came stay in the buffer after the error, without the spare room reserved for
    // more.
    EXPECT_EQ(buffer.size(), 100u);
}

TEST(Framing, BufferGrowthStaysWithinTwiceTheBytesReceived)
{
    LoopbackPair pair;
    const size_t sent = 5 * 1024 * 1024;
    std::thread sender([&] {
        // Announces 4026531840 bytes, of which only 5242880 follow, so the buffer grows in steps
        // until the connection ends.
        pair.peerSendHeader(0xF0000000u);
        pair.peerSend(patternBytes(sent));
        pair.peerClose();
    });
    std::vector<unsigned char> buffer;
    expectKZError([&] { protocol::read(pair.local, buffer, true); }, KZ::ERR_OPERATION_FAILED,
                  "Connection closed after 5242880 of 4026531840");
    sender.join();
    // Growth may at most double what has arrived: 10485760 bytes of capacity for the 5242880 sent.
    EXPECT_LE(buffer.capacity(), 2 * sent);
}

TEST(Framing, PayloadCutShortIsAnErrorNotAPaddedMessage)
{
    for (const bool quiet : {false, true}) {
        LoopbackPair pair;
        pair.peerSendHeader(10);
        pair.peerSend("abcd");
        pair.peerClose();
        std::vector<char> buffer;
        expectKZError([&] { protocol::read(pair.local, buffer, quiet); }, KZ::ERR_OPERATION_FAILED,
                      "Connection closed after 4 of 10 payload bytes of a message from socket 127.0.0.1");
        // The partial payload is left as it came, not filled up to the announced 10 bytes.
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abcd");
    }
}

TEST(Framing, WriteToAClosedPeerRaisesTheSystemErrorWithoutSignal)
{
    // A broken pipe must show up as an error, never as SIGPIPE (which would end this test).
    for (const bool quiet : {false, true}) {
        LoopbackPair pair;
        pair.peerClose();
        const std::string payload = patternBytes(64 * 1024);
        bool failed = false;
        // The first writes can still succeed, because the system accepts data into its buffers
        // before it learns that the peer is gone; hence the repeated attempts.
        for (int attempt = 0; attempt < 100 && !failed; ++attempt) {
            try {
                // The payload is never empty, so 0 can only mean failure here, and only quiet mode
                // may report it this way.
                if (protocol::write(pair.local, payload.data(), payload.size(), quiet) == 0) {
                    failed = true;
                    EXPECT_TRUE(quiet);
                }
            } catch (const KZException& e) {
                failed = true;
                EXPECT_FALSE(quiet);
                EXPECT_EQ(e.id(), KZ::ERR_OS) << e.what();
            }
        }
        EXPECT_TRUE(failed) << "quiet " << quiet;
    }
}

}  // namespace
