// Server addresses, the reply check, the factory and the library's own texts.

#include <regex>

#include "client/kz_client.h"
#include "client/kz_client_functions.h"
#include "client/kz_client_http.h"
#include "tests/client/client_test_support.h"

namespace {

using kzclient::expectKZException;
using kzclient::json;

TEST(ServerAddress, ParsesEveryFormAndWritesItBack)
{
    const struct {
        const char* text;
        const char* host;
        int32_t port;
        int32_t protocol;
        const char* written;
    } cases[] = {
        {"192.168.0.7", "192.168.0.7", 8778, 1, "192.168.0.7:8778"},
        {"http://srv:9000", "srv", 9000, 2, "http://srv:9000"},
        {"asio://srv", "srv", 8778, 1, "srv:8778"},
        {"asio://http://h:5", "h", 5, 2, "http://h:5"},
        {"http://asio://h:5", "asio://h", 5, 2, "http://asio://h:5"},
        {"junk asio://h:7", "h", 7, 1, "h:7"},
        {"h:12ab", "h", 12, 1, "h:12"},
        {"h: 42", "h", 42, 1, "h:42"},
        {"h:+65535", "h", 65535, 1, "h:65535"},
        {"h/path", "h/path", 8778, 1, "h/path:8778"},
        {"::1", ":", 1, 1, "::1"},
        {"", "", 8778, 1, ":8778"},
    };
    for (const auto& c : cases) {
        const KZ::ServerAddress address = KZ::ServerAddress::fromHostname(c.text);
        EXPECT_EQ(address.host, c.host) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
        EXPECT_EQ(address.protocol, c.protocol) << c.text;
        EXPECT_EQ(address.toString(), c.written) << c.text;
    }
}

// The resolver would take a port modulo 65536: 89536 would reach port 24000.
TEST(ServerAddress, PortsOutside1To65535AreRefusedInEveryForm)
{
    // The values sit at the edges: no digits, zero, a negative, one past the maximum, then numbers
    // that a narrower type would wrap. 4294967297 is 2^32 + 1, which cut to 32 bits would pass as
    // port 1, and the last one does not fit 64 bits either.
    for (const char* port : {"", "0", "-3", "65536", "89536", "4294967297", "99999999999999999999"}) {
        for (const std::string form : {"h:", "asio://h:", "http://h:"}) {
            const std::string text = form + port;
            EXPECT_THAT(expectKZException([&] { KZ::ServerAddress::fromHostname(text); }, KZ::ERR_INVALID_ADDRESS),
                        ::testing::HasSubstr("Invalid port in server address '" + text + "'"));
            // The factory must refuse with the address error too, and not go on to a connection
            // attempt that would end in ERR_OS.
            EXPECT_THAT(expectKZException([&] { KZ::Client::create(text, 1000, 1000); }, KZ::ERR_INVALID_ADDRESS),
                        ::testing::HasSubstr("a port is a number from 1 to 65535"));
        }
    }
}

TEST(ReplyCheck, FailureOnlyWhenSuccessIsFalse)
{
    // An empty text means no failure. Only an object's own "success" counts, so the array holding
    // a failed object passes, as does null.
    const struct {
        const char* reply;
        const char* text;
    } cases[] = {
        {R"({"VERSION": 4})", ""},
        {R"({"success": true, "msg": "x"})", ""},
        {R"([{"success": false}])", ""},
        {R"(null)", ""},
        {R"({"success": false})", "unspecified error"},
        // A failure never passes for success, even without a message.
        {R"({"success": false, "msg": ""})", "unspecified error"},
        {R"({"success": false, "msg": "boom"})", "boom"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KZ::errorCheck(json::parse(c.reply)), c.text) << c.reply;
    }
    // Bytes that are not UTF-8 are replaced, so the text survives being shown or raised.
    EXPECT_EQ(KZ::errorCheck(json{{"success", false}, {"msg", std::string("bad \xff\xfe text")}}),
              "bad \xEF\xBF\xBD\xEF\xBF\xBD text");
}

TEST(ReplyCheck, RaisesWithTheContextInFront)
{
    // The context and the message share one line of the raised text, hence the line breaks on both
    // sides of the expected part.
    const json reply = {{"success", false}, {"msg", "no such model"}};
    EXPECT_THAT(expectKZException([&] { KZ::JsonHelper::errorCheck(reply, "labelDictionary", true); },
                                  KZ::ERR_OPERATION_FAILED),
                ::testing::HasSubstr("\nlabelDictionary: no such model\n"));
}

TEST(ClientFactory, HttpAddressesMakeAnHttpClientThatConnectsOnlyWhenUsed)
{
    // Nothing listens there: the HTTP client is made all the same, and fails on use.
    const std::string address = "text before http://127.0.0.1:" + std::to_string(kzclient::closedPort());
    // Two clients from one address must be separate objects; the factory does not hand out a
    // shared one.
    const auto first = KZ::Client::create(address, 1000, 1000);
    const auto second = KZ::Client::create(address, 1000, 1000);
    ASSERT_NE(dynamic_cast<KZ::ClientHttp*>(first.get()), nullptr);
    ASSERT_NE(dynamic_cast<KZ::ClientHttp*>(second.get()), nullptr);
    EXPECT_NE(first, second);
    // The refused connection shows up here as a false return, not as an exception.
    EXPECT_FALSE(first->ping(0, true));
}

TEST(ClientFactory, AnUnreachableServerFailsWithTheConnectionError)
{
    const int port = kzclient::closedPort();
    // Both spellings select the TCP client, and the error names the bare host and port without the
    // scheme. Unlike the HTTP client, this one connects inside create, so the failure is raised
    // before there is a client to use.
    for (const std::string& address : {"127.0.0.1:" + std::to_string(port), "asio://127.0.0.1:" + std::to_string(port)}) {
        const std::string text =
            expectKZException([&] { KZ::Client::create(address, 100, 1000); }, KZ::ERR_OS);
        // A time-out under one second counts as one second, never as none.
        EXPECT_THAT(text, ::testing::HasSubstr("Error connecting to 127.0.0.1:" + std::to_string(port) +
                                               " after 3 retries with timeout 1 s: Connection refused"));
    }
}

TEST(ClientLibrary, VersionIsTheReleaseAndASevenCharacterBuildId)
{
    // regex_match must cover the whole string, so extra text before or after the version fails the
    // test.
    EXPECT_TRUE(std::regex_match(KZ::versionGet(), std::regex(R"(1\.4\.0\.[0-9A-Za-z]{7})"))) << KZ::versionGet();
}

}  // namespace
