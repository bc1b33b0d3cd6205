// A request of a peer (an HTTP request, a WebSocket stream's configuration
// text, a TCP command) counts in the memory budget as it is read, and its
// refusal counts what the budget counts: one that could never get the room it
// needs is refused with its answer before its read meets the budget's wall,
// chunked or with a length, beside what its peer's streams keep too, never
// left to wait until its time limit closes it without one; and one that
// finds no room within its time limit is answered too.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "Core/kz_task_server_http.h"
#include "tests/server/server_test_support.h"
#include "tests/server/websocket_test_client.h"

namespace {

using kzsrv::eventually;
using kzsrv::json;

// A peer's share, and a budget with room for four of them.
constexpr uint64_t kShare = 1000000;
constexpr uint64_t kBudget = 4 * kShare;
// What a request's byte holds in the budget while it is read.
constexpr uint64_t kHeldPerByte = 2;

class RequestRoom : public kzsrv::ServerTest {
protected:
    RequestRoom()
        : m_budget("KZ_SERVER_MAX_HELD_BYTES", std::to_string(kBudget)),
          m_share("KZ_SERVER_MAX_HELD_BYTES_PER_PEER", std::to_string(kShare)),
          m_request_limit("KZ_SERVER_REQUEST_TIMEOUT_S", std::string("5"))
    {
    }

private:
    kztest::ScopedEnv m_budget;
    kztest::ScopedEnv m_share;
    kztest::ScopedEnv m_request_limit;
};

std::string postHead(const std::string& path, const std::string& framing)
{
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + framing + "\r\n";
}

// A request to trace management whose bytes (head and body) come to
// `bytes`; its body is a valid document padded with spaces.
std::string sizedRequest(uint64_t bytes)
{
    const std::string document = R"({"config_get": true})";
    // The head's length field has as many digits as the body's length.
    const std::string probe = postHead("/v1/trace_manage", "Content-Length: " + std::to_string(bytes) + "\r\n");
    const uint64_t body = bytes - probe.size();
    const std::string head = postHead("/v1/trace_manage", "Content-Length: " + std::to_string(body) + "\r\n");
    EXPECT_EQ(head.size(), probe.size());
    return head + document + std::string(body - document.size(), ' ');
}

// A request to trace management with a chunked body: a valid document,
// then `chunks` chunks of `chunk` spaces each.
std::string chunkedRequest(size_t chunks, size_t chunk)
{
    const std::string document = R"({"config_get": true})";
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", document.size());
    std::string request = postHead("/v1/trace_manage", "Transfer-Encoding: chunked\r\n") + size_line + document + "\r\n";
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk);
    for (size_t i = 0; i < chunks; ++i) {
        request += size_line + std::string(chunk, ' ') + "\r\n";
    }
    return request + "0\r\n\r\n";
}

// Sends bytes on a connection of its own, from a thread of its own (the
// server may answer before they are all sent, and drop the rest), and reads
// the answer's status line: its status, or 0 when the connection ended
// without one.
int statusOf(int port, const std::string& bytes)
{
    kzsrv::Client client(port);
    const int fd = client.socket().native_handle();
    std::thread sender([fd, &bytes] {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) {
                return;
            }
            sent += static_cast<size_t>(count);
        }
    });
    std::string status_line(12, '\0');
    asio::error_code ec;
    const size_t got = asio::read(client.socket(), asio::buffer(status_line), ec);
    // A sender the server no longer reads from ends here.
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    if (got < status_line.size() || status_line.rfind("HTTP/1.1 ", 0) != 0) {
        return 0;
    }
    return std::stoi(status_line.substr(9, 3));
}

struct BodyCase {
    const char* name;
    std::string request;
    int status;
};

// What the budget counts of a request is twice every byte of it: its head
// and a chunked body's framing too, not its body's bytes alone. A request
// that would pass its peer's share gets 413, at its length or as its chunks
// arrive; one that fits it is served.
TEST_F(RequestRoom, AnHttpBodyPastWhatItsPeerMayHoldGetsItsStatus)
{
    kzsrv::RunningServer<KZ::CoreTaskServerHttp> running(zooDir());
    const uint64_t most_bytes = kShare / kHeldPerByte;
    const BodyCase cases[] = {
        {"a chunked body of 720 kB", chunkedRequest(45, 16 * 1024), 413},
        {"a body of half the share less 20 bytes, with its head",
         postHead("/v1/trace_manage", "Content-Length: " + std::to_string(most_bytes - 20) + "\r\n") +
             std::string(most_bytes - 20, ' '),
         413},
        {"a request of exactly what the share holds", sizedRequest(most_bytes), 200},
        {"a request of one byte more", sizedRequest(most_bytes + 1), 413},
        {"a chunked body within the share", chunkedRequest(20, 16 * 1024), 200},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusOf(running.port(), c.request), c.status);
    }
    EXPECT_TRUE(eventually([&running] { return running.server().bytesHeld("127.0.0.1") == 0; }))
        << running.server().bytesHeld("127.0.0.1");
}

// A list of count empty maps: its parsed form takes many times its text.
json emptyMaps(size_t count)
{
    return json(json::array_t(count, json::object()));
}

// What a peer's streams keep stays for as long as they live: a request that
// fits its peer's share alone but not beside that is refused at its length
// on every read path (HTTP: 413; a stream's configuration text: close 1009;
// a TCP command: an error answer naming the share), while one that fits
// beside it is served.
TEST_F(RequestRoom, ARequestThatCouldNeverFitBesideWhatItsPeersStreamsKeepIsRefusedAtItsLength)
{
    // A budget large enough that one address's streams may keep more than
    // the 64 KiB of a request that never wait (they keep at most a
    // sixty-fourth of it), with the same share.
    const kztest::ScopedEnv budget("KZ_SERVER_MAX_HELD_BYTES", std::to_string(16 * kShare));
    // Both servers of the process take from one budget and share.
    kzsrv::RunningServer<KZ::CoreTaskServerHttp> http(zooDir());
    kzsrv::RunningServer<KZ::CoreTaskServerAsio> tcp(zooDir());
    kzsrv::WebSocketClient keeper(http.port());
    // Parameters the stream's processor keeps (members it never reads are
    // not even built).
    const json device = json::array({json{{"ExtraDeviceParams", emptyMaps(1500)}}});
    ASSERT_EQ(keeper.configure("echo", {{"DEVICE", device}}).at("success"), true);
    keeper.sendBinary(R"({"frame": 1})");
    ASSERT_EQ(keeper.receiveMsgpack(), json({{"frame", 1}}));
    // Its frame's result has left: what the peer holds is what its stream keeps.
    const uint64_t kept = http.server().bytesHeld("127.0.0.1");
    ASSERT_GT(kept, 64u * 1024);
    ASSERT_LT(kept, kShare / 2);
    // Within the share by itself, past it beside what is kept.
    const uint64_t past_bytes = (kShare - kept / 2) / kHeldPerByte;
    const uint64_t fitting_bytes = (kShare - kept) / kHeldPerByte - 64;

    EXPECT_EQ(statusOf(http.port(), sizedRequest(past_bytes)), 413) << "an HTTP request";
    EXPECT_EQ(statusOf(http.port(), sizedRequest(fitting_bytes)), 200) << "an HTTP request that fits";
    {
        SCOPED_TRACE("a stream's configuration text");
        kzsrv::WebSocketClient stream(http.port());
        stream.sendTextStart(past_bytes, std::string());
        const int fd = stream.socket().native_handle();
        std::thread sender([fd, past_bytes] {
            // Unmasked, they are ASCII all the same: a text the server reads on.
            const std::string spaces(past_bytes, ' ');
            for (size_t sent = 0; sent < spaces.size();) {
                const ssize_t count = ::send(fd, spaces.data() + sent, spaces.size() - sent, MSG_NOSIGNAL);
                if (count <= 0) {
                    return;
                }
                sent += static_cast<size_t>(count);
            }
        });
        const auto frame = stream.receiveFrame();
        ::shutdown(fd, SHUT_RDWR);
        sender.join();
        ASSERT_EQ(frame.opcode, 0x8u);
        ASSERT_GE(frame.payload.size(), 2u);
        EXPECT_EQ((static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]),
                  1009)
            << frame.payload.substr(2);
    }
    {
        SCOPED_TRACE("a TCP command");
        kzsrv::Client client(tcp.port());
        const std::string command = kzsrv::versioned({{"op", "modelzoo"}}).dump();
        // Its length and first bytes: the answer comes from the length alone.
        client.sendRaw(kzsrv::Client::header(past_bytes) + command);
        const json reply = client.receiveJson();
        EXPECT_EQ(reply.at("success"), false) << reply;
        EXPECT_NE(reply.at("msg").get<std::string>().find("KZ_SERVER_MAX_HELD_BYTES_PER_PEER"), std::string::npos)
            << reply;
    }
    // The refused requests left nothing held (what the stream's frame had
    // left may still have been going when kept was read).
    EXPECT_TRUE(eventually([&http, kept] { return http.server().bytesHeld("127.0.0.1") <= kept; }))
        << http.server().bytesHeld("127.0.0.1") << " held, " << kept << " kept";
}

// A request that could fit its peer's share once the peer's other requests
// are done, but finds no room within its time limit, is answered (503) when
// that limit ends its wait, not closed without a word.
TEST_F(RequestRoom, AnHttpRequestThatFindsNoRoomWithinItsTimeLimitGetsAStatus)
{
    kzsrv::RunningServer<KZ::CoreTaskServerHttp> running(zooDir());
    // The same peer's request, held while it is served (a long sleep).
    kzsrv::Client sleeper(running.port());
    const uint64_t sleeper_bytes = kShare * 7 / 10 / kHeldPerByte;
    sleeper.sendRaw(postHead("/v1/sleep/600000", "Content-Length: " + std::to_string(sleeper_bytes) + "\r\n") +
                    std::string(sleeper_bytes, ' '));
    ASSERT_TRUE(eventually([&running, sleeper_bytes] {
        return running.server().bytesHeld("127.0.0.1") >= sleeper_bytes * kHeldPerByte;
    }));
    // Fits the share alone, not beside the sleeping request.
    EXPECT_EQ(statusOf(running.port(), sizedRequest(kShare / 2 / kHeldPerByte)), 503);
}

}  // namespace
