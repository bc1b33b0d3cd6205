// Opening a WebSocket stream against the raw-socket stand-in: what the
// request carries, which answers are refused (and that nothing is sent after
// a refusal), and how unreachable or silent servers are reported.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/kz_client_trace.h"
#include "tests/tracing/tracing_test_helpers.h"
#include "tests/websocket/websocket_test_support.h"

namespace {

using ::testing::HasSubstr;
using kzws::json;
using kzws::raisedText;
using kzws::StandIn;

// Decodes standard Base64 (with padding), for checking the key's form.
std::string base64Decode(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') {
            break;
        }
        const size_t index = alphabet.find(c);
        if (index == std::string::npos) {
            return std::string();
        }
        value = (value << 6) | static_cast<unsigned>(index);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

// A port on 127.0.0.1 where nothing listens (bound, then released).
std::string closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return std::to_string(ntohs(address.sin_port));
}

TEST(WebSocketHandshake, EachConnectionSendsAFreshRandomKeyAndTheVersion)
{
    StandIn standin("echo");
    std::vector<json> requests;
    for (int i = 0; i < 2; ++i) {
        KZ::WebSocketClient client(standin.url(), 5000);
        requests.push_back(standin.nextEvent("request"));
    }
    ASSERT_FALSE(requests[0].is_null());
    ASSERT_FALSE(requests[1].is_null());
    for (const json& request : requests) {
        EXPECT_EQ(request.at("path"), "/v1/stream");
        const json& headers = request.at("headers");
        EXPECT_EQ(headers.value("sec-websocket-version", ""), "13");
        EXPECT_THAT(headers.value("upgrade", ""), HasSubstr("websocket"));
        EXPECT_FALSE(headers.contains("origin"));
        const std::string key = headers.value("sec-websocket-key", "");
        EXPECT_EQ(key.size(), 24u) << key;
        EXPECT_EQ(base64Decode(key).size(), 16u) << key;
    }
    EXPECT_NE(requests[0].at("headers").at("sec-websocket-key"), requests[1].at("headers").at("sec-websocket-key"));
}

struct RefusalCase {
    const char* scenario;
    const char* expected;  // "" stands for "WebSocket: got bad status connecting to " + URL
};

class WebSocketRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(WebSocketRefusal, IsRaisedAndNoFrameIsSent)
{
    StandIn standin(GetParam().scenario);
    const std::string expected = *GetParam().expected != '\0'
                                     ? std::string(GetParam().expected)
                                     : "WebSocket: got bad status connecting to " + standin.url();
    const std::string text = raisedText([&] { KZ::WebSocketClient client(standin.url(), 5000); });
    EXPECT_THAT(text, HasSubstr(expected));
    // The refused client closed its socket without writing anything more.
    const json eof = standin.nextEvent("eof");
    ASSERT_FALSE(eof.is_null());
    EXPECT_EQ(eof.at("bytes_after_answer"), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, WebSocketRefusal,
                         ::testing::Values(RefusalCase{"status200", ""},
                                           RefusalCase{"bad_accept", "Sec-WebSocket-Accept does not match"},
                                           RefusalCase{"no_upgrade", "no 'Upgrade: websocket'"}),
                         [](const auto& info) { return std::string(info.param.scenario); });

TEST(WebSocketHandshake, SilentServerTimesOutWithTheConnectionTimeout)
{
    StandIn standin("silent");
    const std::string text = raisedText([&] { KZ::WebSocketClient client(standin.url(), 300); });
    EXPECT_THAT(text, HasSubstr("Timeout 300 ms communicating with WebSocket server at " + standin.url()));
    EXPECT_FALSE(standin.nextEvent("eof").is_null()) << "the timed-out client kept its socket open";
}

TEST(WebSocketHandshake, ServerThatHangsUpInsteadOfAnsweringIsAnError)
{
    StandIn standin("hangup");
    const std::string text = raisedText([&] { KZ::WebSocketClient client(standin.url(), 5000); });
    EXPECT_THAT(text, HasSubstr("WebSocket: connection to " + standin.url() + " ended during the opening handshake"));
}

TEST(WebSocketHandshake, ClosedPortIsUnableToConnect)
{
    const std::string port = closedPort();
    const std::string text =
        raisedText([&] { KZ::WebSocketClient client("ws://127.0.0.1:" + port + "/v1/stream", 5000); });
    EXPECT_THAT(text, HasSubstr("WebSocket: unable to connect to 127.0.0.1:" + port));
}

TEST(WebSocketHandshake, UrlsThatAreNotWebSocketUrlsAreRefused)
{
    for (const std::string url : {"http://127.0.0.1:1/v1/stream", "ws://", "127.0.0.1:80", ""}) {
        EXPECT_THAT(raisedText([&] { KZ::WebSocketClient client(url, 1000); }),
                    HasSubstr("WebSocket: could not parse WebSocket url: " + url))
            << url;
    }
}

TEST(WebSocketHandshake, WorkerThreadIsNamed)
{
    StandIn standin("echo");
    KZ::WebSocketClient client(standin.url(), 5000);
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        found = found || name == std::string("KZWebSocketClient").substr(0, 15);
    }
    EXPECT_TRUE(found);
}

// The library writes its log to the trace, never to the standard streams,
// also when a connection fails.
TEST(WebSocketHandshake, LibraryLogStaysOffTheStandardStreams)
{
    StandIn refusing("status200");
    StandIn echo("echo");
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    {
        const std::string refused = raisedText([&] { KZ::WebSocketClient client(refusing.url(), 5000); });
        EXPECT_FALSE(refused.empty());
        KZ::WebSocketClient client(echo.url(), 5000);
        EXPECT_EQ(client.textSendReceive("hello", 5000), "hello");
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

// ... and its errors reach the "easywsclient" trace group.
TEST(WebSocketHandshake, LibraryErrorsGoToTheTraceGroup)
{
    StandIn refusing("status200");
    kztracetest::StreamFacility trace;
    manageTracingFacility(trace.facility.get());
    __kz_trace_easywsclient.store(KZTrace::lvlBasic);
    const std::string refused = raisedText([&] { KZ::WebSocketClient client(refusing.url(), 5000); });
    __kz_trace_easywsclient.store(KZTrace::lvlNone);
    manageTracingFacility(KZTrace::facilityRemoveToken());
    const std::string text = trace.finish();
    EXPECT_FALSE(refused.empty());
    EXPECT_THAT(text, HasSubstr("easywsclient::log: error: "));
    EXPECT_THAT(text, HasSubstr("Invalid HTTP status"));
}

}  // namespace
