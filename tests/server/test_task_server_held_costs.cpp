// What a client makes a task server hold counts at what it really costs:
// WebSocket pings answered for a client that reads nothing wait as one pong,
// tiny results waiting for their client count their bookkeeping too, a text
// message after a stream's configuration is not kept at all, and what a
// client holds of a request (a stream's configuration text, an HTTP body)
// counts in the server's memory budget.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/kz_server_item_cost.h"
#include "Core/kz_server_memory_budget.h"
#include "Core/kz_socket_result_writer.h"
#include "Core/kz_task_server_http.h"
#include "tests/server/resident_memory.h"
#include "tests/server/server_test_support.h"
#include "tests/server/websocket_test_client.h"

namespace {

using kzsrv::eventually;
using kzsrv::json;
using kzsrv::kResidentMemoryShowsWhatIsKept;
using kzsrv::residentBytes;
using Clock = std::chrono::steady_clock;

constexpr unsigned kOpText = 0x1;
constexpr unsigned kOpBinary = 0x2;
constexpr unsigned kOpPing = 0x9;
constexpr unsigned kOpPong = 0xA;

// A client receive buffer this small leaves what it does not read with the
// server, not in the kernel.
constexpr int kSmallReceiveBuffer = 4096;

// The server's end, in this process, of the client's connection: its send
// buffer is made small, so that what the client does not read waits in the
// server rather than in the kernel (which would take megabytes of it). The
// server's descriptor goes to server_fd when given.
void serverSendBufferShrink(int client_fd, int* server_fd = nullptr)
{
    sockaddr_in client{};
    socklen_t length = sizeof client;
    ASSERT_EQ(::getsockname(client_fd, reinterpret_cast<sockaddr*>(&client), &length), 0);
    DIR* fds = ::opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    bool found = false;
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t peer_length = sizeof peer;
        if (fd == client_fd || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
            peer_length != sizeof peer || peer.sin_family != AF_INET) {
            continue;
        }
        if (peer.sin_port == client.sin_port && peer.sin_addr.s_addr == client.sin_addr.s_addr) {
            const int small = 4096;
            found = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
            if (server_fd != nullptr) {
                *server_fd = fd;
            }
            break;
        }
    }
    ::closedir(fds);
    ASSERT_TRUE(found) << "the server's end of the connection was not found";
}

// Waits until the peer has taken every byte sent on the socket (at most
// limit); true when it did.
bool allTaken(int fd, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto end = Clock::now() + limit;
    for (;;) {
        int unsent = 0;
        if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent == 0) {
            return true;
        }
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The most budget bytes the server held and the process's most resident
// memory, sampled until the object goes.
class Peaks {
public:
    explicit Peaks(KZ::CoreTaskServerHttp& server)
        : m_thread([this, &server] {
              while (!m_stop) {
                  m_held = std::max<uint64_t>(m_held, server.bytesHeld());
                  m_resident = std::max<uint64_t>(m_resident, residentBytes());
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~Peaks()
    {
        m_stop = true;
        m_thread.join();
    }
    uint64_t held() const { return m_held; }
    uint64_t resident() const { return m_resident; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_held{0};
    std::atomic<uint64_t> m_resident{0};
    std::thread m_thread;
};

class ServerHeldCosts : public kzsrv::ServerTest {
protected:
    void budgetSet(uint64_t bytes) { m_budget = std::make_unique<kztest::ScopedEnv>("KZ_SERVER_MAX_HELD_BYTES", std::to_string(bytes)); }

private:
    std::unique_ptr<kztest::ScopedEnv> m_budget;
    // The clients here read nothing while the server fills what a test
    // measures, which a loaded machine under a sanitizer can take longer to
    // do than the default write time-out: the server must not drop them first.
    const kztest::ScopedEnv m_write_limit{"KZ_SERVER_WRITE_TIMEOUT_S", "600"};
};

TEST_F(ServerHeldCosts, PingsFromAWebSocketClientThatReadsNothingWaitAsOnePong)
{
    kzsrv::RunningServer<KZ::CoreTaskServerHttp> running(zooDir());
    kzsrv::WebSocketClient client(running.port(), "", kSmallReceiveBuffer);
    ASSERT_EQ(client.configure("echo").at("success"), true);
    serverSendBufferShrink(client.socket().native_handle());

    // 2 million empty pings, 12 MB on the wire: answered one by one, each
    // waiting pong would cost about a hundred bytes.
    std::string batch;
    for (int i = 0; i < 10000; ++i) {
        batch += kzsrv::WebSocketClient::frameMake(kOpPing, std::string(), 0);
    }
    const uint64_t before = residentBytes();
    {
        Peaks peaks(running.server());
        for (int i = 0; i < 200; ++i) {
            asio::write(client.socket(), asio::buffer(batch));
        }
        ASSERT_TRUE(allTaken(client.socket().native_handle())) << "the server stopped reading the pings";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_LE(peaks.held(), 64u << 10) << "budget bytes held for the pongs";
        if (kResidentMemoryShowsWhatIsKept) {
            EXPECT_LE(peaks.resident(), before + (64u << 20)) << "resident memory grew by "
                                                              << (peaks.resident() - before) / (1 << 20) << " MiB";
        }
    }

    // The stream still serves, and the pings were answered.
    client.sendBinary(R"({"after": 1})");
    size_t pongs = 0;
    for (;;) {
        const auto frame = client.receiveFrame();
        if (frame.opcode == kOpPong) {
            ++pongs;
            continue;
        }
        ASSERT_EQ(frame.opcode, kOpBinary);
        EXPECT_EQ(json::from_msgpack(frame.payload), json({{"after", 1}}));
        break;
    }
    EXPECT_GE(pongs, 1u);
}

TEST_F(ServerHeldCosts, TinyResultsWaitingForAWebSocketClientCountAtTheirCost)
{
    budgetSet(256u << 20);  // results are added without waiting; frames need not wait
    kzsrv::RunningServer<KZ::CoreTaskServerHttp> running(zooDir());
    KZ::CoreTaskServerHttp& server = running.server();
    {
        // The client's window, not its buffer, is made small: a receive
        // buffer this small fills with the bookkeeping of tiny segments
        // before its window closes, so the client drops segments the server
        // may send, and on a loaded machine the two ends can then stop
        // hearing each other's window, leaving the frames in the client's
        // send queue.
        kzsrv::WebSocketClient client(running.port());
        const int client_fd = client.socket().native_handle();
        const int window = kSmallReceiveBuffer;
        ASSERT_EQ(::setsockopt(client_fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &window, sizeof window), 0);
        ASSERT_EQ(client.configure("echo").at("success"), true);
        int server_fd = -1;
        serverSendBufferShrink(client_fd, &server_fd);
        // Results of one byte each (three on the wire), which the client
        // never reads: the kernel's queues take some, the rest waits in the
        // server.
        constexpr uint64_t frames = 60000;
        std::string batch;
        for (int i = 0; i < 1000; ++i) {
            batch += kzsrv::WebSocketClient::frameMake(kOpBinary, "{}", 2);
        }
        const uint64_t frame_bytes = batch.size() / 1000;
        for (uint64_t i = 0; i < frames / 1000; ++i) {
            asio::write(client.socket(), asio::buffer(batch));
        }
        // What the server holds for the client, told from both ends' queues
        // (how much the kernel takes depends on the machine's load): every
        // frame it has read, less the results that have gone into the
        // kernel. Each costs at least the bookkeeping of an item, a frame
        // still running as a result waiting does; enough of them must wait
        // for a count at their payload (three bytes) to fall far short.
        constexpr uint64_t result_wire_bytes = 3;
        constexpr uint64_t enough_waiting = 10000;
        uint64_t waiting = 0;
        const auto queued = [](int fd, unsigned long request) {
            int bytes = 0;
            return ::ioctl(fd, request, &bytes) == 0 ? static_cast<uint64_t>(bytes) : 0;
        };
        EXPECT_TRUE(eventually(
            [&] {
                const uint64_t held = server.bytesHeld();
                const uint64_t unread_frames = (queued(client_fd, SIOCOUTQ) + queued(server_fd, SIOCINQ)) / frame_bytes;
                const uint64_t results_in_kernel =
                    (queued(server_fd, SIOCOUTQ) + queued(client_fd, SIOCINQ)) / result_wire_bytes;
                const uint64_t read = frames - std::min(frames, unread_frames);
                waiting = read - std::min(read, results_in_kernel);
                return waiting >= enough_waiting && held >= waiting * KZ::kServerItemOverheadBytes;
            },
            std::chrono::seconds(300)))
            << "held " << server.bytesHeld() << " bytes with " << waiting << " frames or results waiting in the server";
    }
    // Every share goes back once the client has gone.
    EXPECT_TRUE(eventually([&server] { return server.bytesHeld() == 0; })) << server.bytesHeld();
}

TEST(SocketResultWriterCost, MessagesWaitingForThePeerCountAtTheirCost)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const auto budget = KZ::ServerMemoryBudget::create(1ull << 30);
    constexpr size_t messages = 10000;
    {
        KZ::SocketResultWriter writer(
            fds[0], std::chrono::seconds(30), [] {}, [] {}, budget);
        for (size_t i = 0; i < messages; ++i) {
            ASSERT_TRUE(writer.push("abc", false));
        }
        int arrived = 0;
        ASSERT_EQ(::ioctl(fds[1], FIONREAD, &arrived), 0);
        const size_t framed = 4 + 3;
        const uint64_t waiting = messages - static_cast<size_t>(arrived) / framed;
        EXPECT_GT(waiting, messages / 2) << "the kernel took most messages: the test shows nothing";
        EXPECT_GE(budget->held(), waiting * KZ::kServerItemOverheadBytes);
    }
    EXPECT_EQ(budget->held(), 0u);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A binary message sent in fragments, however they are cut, counts what its
// frame costs while it runs, as one whole message does.
struct FragmentedFrameCase {
    const char* name;
    std::vector<size_t> fragments;  // payload bytes of each, the last with FIN
};

const FragmentedFrameCase kFragmentedFrames[] = {
    {"one whole message", {1u << 20}},
    {"the last fragment empty", {1u << 20, 0}},
    {"the first fragment empty", {0, 1u << 20}},
    {"the last fragment one byte", {(1u << 20) - 1, 1}},
    {"an empty fragment between", {1u << 19, 0, 1u << 19}},
};

TEST_F(ServerHeldCosts, AFragmentedFrameCountsWhatItCostsWhileItRuns)
{
    // The frame runs far longer than the test waits: its cost is held meanwhile.
    kzzoo::writeFile(zooDir() / "slow" / "slow.json", kzsrv::dummyModel({{"SimulateTime_ms", 600000}}).dump());
    for (const FragmentedFrameCase& c : kFragmentedFrames) {
        SCOPED_TRACE(c.name);
        kzsrv::RunningServer<KZ::CoreTaskServerHttp> running(zooDir());
        KZ::CoreTaskServerHttp& server = running.server();
        kzsrv::WebSocketClient client(running.port());
        ASSERT_EQ(client.configure("slow").at("success"), true);
        uint64_t total = 0;
        for (const size_t bytes : c.fragments) {
            total += bytes;
        }
        // A JSON text the echo model would take, cut into the fragments.
        const std::string frame = json(std::string(total - 2, 'f')).dump();
        size_t at = 0;
        for (size_t i = 0; i < std::size(c.fragments); ++i) {
            std::string wire = kzsrv::WebSocketClient::frameMake(i == 0 ? kOpBinary : 0x0,
                                                                 frame.substr(at, c.fragments[i]), c.fragments[i]);
            if (i + 1 < std::size(c.fragments)) {
                wire[0] = static_cast<char>(wire[0] & 0x7F);  // FIN clear
            }
            asio::write(client.socket(), asio::buffer(wire));
            at += c.fragments[i];
        }
        const uint64_t running_cost = KZ::kServerRunningCostFactor * total;
        EXPECT_TRUE(eventually([&server, running_cost] { return server.bytesHeld() >= running_cost; },
                               std::chrono::seconds(20)))
            << "held " << server.bytesHeld() << " bytes for a running frame of " << total << " bytes";
        ::shutdown(client.socket().native_handle(), SHUT_RDWR);
    }
}

TEST_F(ServerHeldCosts, TextMessagesAfterAStreamsConfigurationAreNotKept)
{
    budgetSet(8u << 20);
    // Each message stays unfinished while the others are sent: far within
    // the limit, also under a sanitizer on a busy machine.
    const kztest::ScopedEnv request_limit("KZ_SERVER_REQUEST_TIMEOUT_S", std::string("600"));
    kzsrv::RunningServer<KZ::CoreTaskServerHttp> running(zooDir());
    constexpr size_t clients = 4;
    constexpr uint64_t text_bytes = 40u << 20;
    constexpr size_t piece = 1u << 20;
    std::vector<std::unique_ptr<kzsrv::WebSocketClient>> streams;
    for (size_t i = 0; i < clients; ++i) {
        streams.push_back(std::make_unique<kzsrv::WebSocketClient>(running.port()));
        ASSERT_EQ(streams.back()->configure("echo").at("success"), true);
    }
    const uint64_t before = residentBytes();
    {
        Peaks peaks(running.server());
        // Every client's text message arrives but for its last byte.
        const std::string bytes(piece, 'x');
        for (auto& stream : streams) {
            stream->sendTextStart(text_bytes, std::string());
            for (uint64_t sent = 0; sent + piece < text_bytes; sent += piece) {
                stream->sendMore(bytes, sent);
            }
            stream->sendMore(std::string(piece - 1, 'x'), text_bytes - piece);
        }
        for (auto& stream : streams) {
            ASSERT_TRUE(allTaken(stream->socket().native_handle()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (kResidentMemoryShowsWhatIsKept) {
            EXPECT_LE(peaks.resident(), before + (64u << 20))
                << "resident memory grew by " << (peaks.resident() - before) / (1 << 20) << " MiB";
        }
    }
    // Each message, once whole, is answered with an error in frame order,
    // and its stream goes on.
    for (auto& stream : streams) {
        stream->sendMore("x", text_bytes - 1);
        stream->sendBinary(R"({"n": 1})");
        const json error = stream->receiveMsgpack();
        EXPECT_EQ(error.at("success"), false);
        EXPECT_NE(error.at("msg").get<std::string>().find("already configured"), std::string::npos) << error;
        EXPECT_EQ(stream->receiveMsgpack(), json({{"n", 1}}));
    }
}

// What a client holds of a request it is sending or is being answered counts
// in the budget while the server holds it, and comes back after.
struct HeldRequestCase {
    const char* name;
    // Starts holding about `bytes` on the server; the returned call lets go.
    std::function<std::function<void()>(int port, size_t bytes)> hold;
};

std::string httpRequest(const std::string& method, const std::string& path, size_t body_length)
{
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " +
           std::to_string(body_length) + "\r\n\r\n";
}

const HeldRequestCase kHeldRequests[] = {
    {"a stream's configuration text while it arrives",
     [](int port, size_t bytes) -> std::function<void()> {
         auto client = std::make_shared<kzsrv::WebSocketClient>(port);
         client->sendTextStart(2 * bytes, std::string(bytes, ' '));
         return [client] { ::shutdown(client->socket().native_handle(), SHUT_RDWR); };
     }},
    {"an HTTP request body while it arrives",
     [](int port, size_t bytes) -> std::function<void()> {
         auto client = std::make_shared<kzsrv::Client>(port);
         client->sendRaw(httpRequest("POST", "/v1/trace_manage", 2 * bytes) + std::string(bytes, ' '));
         return [client] { ::shutdown(client->socket().native_handle(), SHUT_RDWR); };
     }},
    {"an HTTP request body while its request is served",
     [](int port, size_t bytes) -> std::function<void()> {
         auto client = std::make_shared<kzsrv::Client>(port);
         client->sendRaw(httpRequest("POST", "/v1/sleep/3000", bytes) + std::string(bytes, ' '));
         return [client] {
             // The answer comes after the sleep.
             asio::streambuf answer;
             asio::read_until(client->socket(), answer, "\r\n\r\n");
             ::shutdown(client->socket().native_handle(), SHUT_RDWR);
         };
     }},
};

TEST_F(ServerHeldCosts, WhatAClientHoldsOfARequestCountsInTheBudget)
{
    budgetSet(64u << 20);
    constexpr size_t bytes = 2u << 20;
    for (const HeldRequestCase& held : kHeldRequests) {
        SCOPED_TRACE(held.name);
        kzsrv::RunningServer<KZ::CoreTaskServerHttp> running(zooDir());
        KZ::CoreTaskServerHttp& server = running.server();
        const auto release = held.hold(running.port(), bytes);
        EXPECT_TRUE(eventually([&server] { return server.bytesHeld() >= bytes; }, std::chrono::seconds(20)))
            << "held " << server.bytesHeld();
        release();
        EXPECT_TRUE(eventually([&server] { return server.bytesHeld() == 0; })) << server.bytesHeld();
    }
}

// A request whose head has gone out and whose payload the test sends: a
// stream's configuration text or an HTTP body, announced at `announced`
// bytes of spaces.
struct KeptRequestCase {
    const char* name;
    // Connects and sends the head; returns the connection (kept while used).
    std::function<std::shared_ptr<void>(int port, uint64_t announced, int* fd)> begin;
    // The payload's bytes as they go on the wire.
    std::function<std::string(uint64_t announced)> payload;
    // What the server answered first: an HTTP status, or a close code.
    std::function<int(const std::shared_ptr<void>& connection)> firstAnswer;
    // The answer to one whose room could never fit its peer's share.
    int refused_at_length;
};

const KeptRequestCase kKeptRequests[] = {
    {"a stream's configuration text",
     [](int port, uint64_t announced, int* fd) -> std::shared_ptr<void> {
         auto client = std::make_shared<kzsrv::WebSocketClient>(port);
         client->sendTextStart(announced, std::string());
         *fd = client->socket().native_handle();
         return client;
     },
     [](uint64_t announced) {
         // Masked as the client masks its frames.
         const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
         std::string bytes(announced, ' ');
         for (size_t i = 0; i < bytes.size(); ++i) {
             bytes[i] = static_cast<char>(' ' ^ mask[i % 4]);
         }
         return bytes;
     },
     [](const std::shared_ptr<void>& connection) {
         const auto frame = std::static_pointer_cast<kzsrv::WebSocketClient>(connection)->receiveFrame();
         return frame.opcode == 0x8 && frame.payload.size() >= 2
                    ? (static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1])
                    : -1;
     },
     1009},
    {"an HTTP request body",
     [](int port, uint64_t announced, int* fd) -> std::shared_ptr<void> {
         auto client = std::make_shared<kzsrv::Client>(port);
         client->sendRaw(httpRequest("POST", "/v1/trace_manage", announced));
         *fd = client->socket().native_handle();
         return client;
     },
     [](uint64_t announced) { return std::string(announced, ' '); },
     [](const std::shared_ptr<void>& connection) {
         std::string status_line(12, '\0');
         asio::read(std::static_pointer_cast<kzsrv::Client>(connection)->socket(), asio::buffer(status_line));
         return status_line.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(status_line.substr(9, 3)) : -1;
     },
     413},
};

// Sends bytes until they are all out or the server has taken nothing for a
// second; the bytes sent.
uint64_t sendUntilStalled(int fd, const std::string& bytes)
{
    const timeval stall{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    uint64_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count =
            ::send(fd, bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 1u << 20), MSG_NOSIGNAL);
        if (count <= 0) {
            break;
        }
        sent += static_cast<uint64_t>(count);
    }
    return sent;
}

// A stream's configuration text is a request as an HTTP body is: twice the
// bytes that arrived count in its peer's share (the string that keeps them
// may have room for that).
TEST_F(ServerHeldCosts, AKeptRequestCountsTwiceWhatArrivedInItsPeersShare)
{
    budgetSet(64u << 20);
    const kztest::ScopedEnv request_limit("KZ_SERVER_REQUEST_TIMEOUT_S", std::string("600"));
    constexpr uint64_t announced = 4u << 20;
    constexpr uint64_t arrived = 1u << 20;
    for (const KeptRequestCase& request : kKeptRequests) {
        SCOPED_TRACE(request.name);
        kzsrv::RunningServer<KZ::CoreTaskServerHttp> running(zooDir());
        KZ::CoreTaskServerHttp& server = running.server();
        int fd = -1;
        auto connection = request.begin(running.port(), announced, &fd);
        ASSERT_EQ(sendUntilStalled(fd, request.payload(announced).substr(0, arrived)), arrived);
        EXPECT_TRUE(eventually([&server] { return server.bytesHeld("127.0.0.1") >= 2 * arrived; },
                               std::chrono::seconds(20)))
            << "the peer holds " << server.bytesHeld("127.0.0.1") << " bytes for " << arrived << " that arrived";
        ::shutdown(fd, SHUT_RDWR);
        connection.reset();
        EXPECT_TRUE(eventually([&server] { return server.bytesHeld() == 0; })) << server.bytesHeld();
    }
}

// Beyond its first bytes a kept request is never let past its peer's share,
// however much of it the peer holds already: one whose room could never fit
// the share is refused at its length, before its bytes are read, where a
// stream's frame would go past.
TEST_F(ServerHeldCosts, AKeptRequestIsNeverLetPastItsPeersShare)
{
    budgetSet(64u << 20);
    constexpr uint64_t share = 2u << 20;
    const kztest::ScopedEnv peer_share("KZ_SERVER_MAX_HELD_BYTES_PER_PEER", std::to_string(share));
    const kztest::ScopedEnv request_limit("KZ_SERVER_REQUEST_TIMEOUT_S", std::string("5"));
    constexpr uint64_t announced = 32u << 20;
    for (const KeptRequestCase& request : kKeptRequests) {
        SCOPED_TRACE(request.name);
        kzsrv::RunningServer<KZ::CoreTaskServerHttp> running(zooDir());
        KZ::CoreTaskServerHttp& server = running.server();
        int fd = -1;
        auto connection = request.begin(running.port(), announced, &fd);
        {
            Peaks peaks(server);
            EXPECT_EQ(request.firstAnswer(connection), request.refused_at_length)
                << "not refused at its length";
            sendUntilStalled(fd, request.payload(announced));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_LE(peaks.held(), share + KZ::kUnwaitedRequestBytes + KZ::kServerItemOverheadBytes)
                << "budget bytes held for a peer with a share of " << share;
        }
        ::shutdown(fd, SHUT_RDWR);
        connection.reset();
        EXPECT_TRUE(eventually([&server] { return server.bytesHeld() == 0; })) << server.bytesHeld();
    }
}

TEST_F(ServerHeldCosts, UnfinishedHttpBodiesAreHeldWithinTheBudget)
{
    constexpr uint64_t budget = 8u << 20;
    budgetSet(budget);
    // Connections that make no progress give their share back at the
    // request limit.
    const kztest::ScopedEnv request_limit("KZ_SERVER_REQUEST_TIMEOUT_S", std::string("3"));
    kzsrv::RunningServer<KZ::CoreTaskServerHttp> running(zooDir());
    KZ::CoreTaskServerHttp& server = running.server();
    constexpr size_t clients = 4;
    constexpr size_t piece = 1u << 20;
    constexpr size_t sent_at_most = 40u << 20;
    const uint64_t before = residentBytes();
    std::vector<std::unique_ptr<kzsrv::Client>> senders;
    {
        Peaks peaks(server);
        const std::string bytes(piece, ' ');
        for (size_t i = 0; i < clients; ++i) {
            senders.push_back(std::make_unique<kzsrv::Client>(running.port()));
            const int fd = senders.back()->socket().native_handle();
            const timeval stall{1, 0};  // a send the server does not take for 1 s ends the body
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
            senders.back()->sendRaw(httpRequest("POST", "/v1/trace_manage", 100u << 20));
            for (size_t sent = 0; sent < sent_at_most; sent += piece) {
                if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) <= 0) {
                    break;  // the server reads no more of it
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (kResidentMemoryShowsWhatIsKept) {
            EXPECT_LE(peaks.resident(), before + (64u << 20))
                << "resident memory grew by " << (peaks.resident() - before) / (1 << 20) << " MiB";
        }
        EXPECT_LE(peaks.held(), 2 * budget) << "budget bytes held";

        // A request without a body is still answered meanwhile.
        kzsrv::Client other(running.port());
        other.sendRaw("GET /v1/system_info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        asio::streambuf answer;
        asio::read_until(other.socket(), answer, "\r\n\r\n");
        const std::string head(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
        EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    }
    senders.clear();
    EXPECT_TRUE(eventually([&server] { return server.bytesHeld() == 0; })) << server.bytesHeld();
}

}  // namespace
