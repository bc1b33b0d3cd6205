// The envelope of the TCP task protocol: message preparation, the server's
// send operations and the protocol-version check.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/kz_task_server_asio.h"
#include "Utilities/kz_client_structs.h"
#include "Utilities/kz_exception.h"
#include "tests/streams/loopback_pair.h"

using KZ::json;

namespace {

// Turns either outcome of versionCheck into a text, so that one table can hold refusals and the
// accepted version alike. It catches std::exception, because a VERSION of the wrong type raises
// the JSON library's own error.
std::string raisedText(const json& message)
{
    try {
        KZ::versionCheck(message);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "accepted";
}

TEST(Envelope, PrepareAddsTheVersionOnlyWhereItIsMissing)
{
    // A VERSION the caller set is kept, even 7, which versionCheck would refuse: preparing adds
    // the member and does not judge it.
    EXPECT_EQ(KZ::messagePrepareJson(json{{"VERSION", 7}}), (json{{"VERSION", 7}}));
    EXPECT_EQ(KZ::messagePrepareJson(json{{"a", 1}}), (json{{"VERSION", 4}, {"a", 1}}));
    try {
        KZ::messagePrepareJson(json::array({1, 2}));
        // Reached only if nothing was thrown; the handler then looks for the text of the failed
        // condition.
        FAIL() << "an array was prepared";
    } catch (const KZException& error) {
        EXPECT_NE(std::string(error.what()).find("in.is_object()"), std::string::npos) << error.what();
    }
}

TEST(Envelope, EmptyMessagesGoOutAsTheEndMarker)
{
    // Null, an empty object and an empty array go out alike: a length of zero in four bytes with
    // no payload, and no VERSION is added to them.
    for (const json& empty : {json(), json::object(), json::array()}) {
        kztest::LoopbackPair pair;
        EXPECT_EQ(KZ::jsonDataSend(pair.local, empty, false), 0u) << empty.dump();
        EXPECT_EQ(pair.peerReceive(4), std::string(4, '\0')) << empty.dump();
    }
}

TEST(Envelope, AReplyIsCompactTextWithTheVersionFirst)
{
    kztest::LoopbackPair pair;
    const std::string expected = R"({"VERSION":4,"a":1})";
    // The size returned is the payload's, 19 bytes here, without the four bytes of length before
    // it.
    EXPECT_EQ(KZ::jsonDataSend(pair.local, json{{"a", 1}}, false), expected.size());
    EXPECT_EQ(pair.peerReceiveMessage(), expected);
}

TEST(Envelope, ALengthOf300IsWrittenBigEndian)
{
    kztest::LoopbackPair pair;
    const std::string payload(300, 'p');
    EXPECT_EQ(KZ::main_protocol::write(pair.local, payload.data(), payload.size(), false), 300u);
    // 300 is 0x012C, so its two low bytes differ and a swapped order would show. The expected text
    // needs its explicit size, as it begins with a NUL.
    EXPECT_EQ(pair.peerReceive(4), std::string("\x00\x00\x01\x2C", 4));
    EXPECT_EQ(pair.peerReceive(300), payload);
}

TEST(Envelope, TheMessagePackFlagSendsAMapNotText)
{
    kztest::LoopbackPair pair;
    KZ::jsonDataSend(pair.local, json{{"success", false}, {"msg", "m"}}, true);
    const std::string payload = pair.peerReceiveMessage();
    // A MessagePack map of three members starts with the byte 0x83, which can't start a JSON text.
    EXPECT_THROW(json::parse(payload), json::parse_error);
    EXPECT_EQ(json::from_msgpack(payload), (json{{"VERSION", 4}, {"msg", "m"}, {"success", false}}));
}

TEST(Envelope, ResponseSendReportsAFailedSendAsTheLargestSize)
{
    kztest::LoopbackPair pair;
    pair.peerClose();
    // Large enough that the kernel cannot take it all before the reset arrives.
    const json big = {{"blob", std::string(16 << 20, 'b')}};
    size_t result = 0;
    // A send may still succeed before the reset is seen, so up to three are tried and the first
    // failure ends the loop. A failure that came as an exception would fail the test.
    for (int attempt = 0; attempt < 3 && result != std::numeric_limits<size_t>::max(); ++attempt) {
        result = KZ::responseSend(pair.local, big, false);
    }
    EXPECT_EQ(result, std::numeric_limits<size_t>::max());
}

TEST(Envelope, VersionCheckAcceptsExactlyFour)
{
    const std::string range = "server-supported version range [4, 4]";
    // Each expected text is only searched for within the message, so a case may give just the part
    // that matters. 4294967300 is 2^32 + 4 and would pass as 4 if it were cut to 32 bits.
    const struct {
        json message;
        std::string expected;
    } cases[] = {
        {{{"VERSION", 3}}, "Client protocol version '3' is older than " + range +
                               ". Please upgrade your client software to the most recent version."},
        {{{"VERSION", 4}}, "accepted"},
        {{{"VERSION", 5}}, "Client protocol version '5' is newer than " + range +
                               ". Please upgrade your server software to the most recent version."},
        {{{"VERSION", 4294967300.0}}, "is newer than " + range},  // must not wrap into range
        {{{"VERSION", "4"}}, "type must be number"},
        {{{"op", "modelzoo"}}, "ASIO AI server: Protocol version data is missing in the client message header. "
                               "Please upgrade your client software to the most recent version."},
        {json::array({4}), "Protocol version data is missing"},
    };
    for (const auto& c : cases) {
        const std::string text = raisedText(c.message);
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.message.dump() << " gave: " << text;
    }
}

}  // namespace
