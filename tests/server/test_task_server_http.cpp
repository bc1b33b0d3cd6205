// The HTTP task server's life in this process: made by the factory, stopped
// before it started, refusing ports it cannot use, raising when it cannot
// listen; how its connections are set up. Its routes and streams are driven
// from Python (tests/python/test_http_task_server.py).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/buffers_iterator.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "Core/kz_http_session.h"
#include "Core/kz_task_server_http.h"
#include "Utilities/kz_exception.h"
#include "tests/server/server_test_support.h"
#include "tests/support/kz_connection_sockets.h"

namespace {

using kzsrv::json;

class HttpServer : public kzsrv::ServerTest {
protected:
    // Runs start on a thread; waits until the server listens or start ended.
    std::future<void> startAsync(KZ::CoreTaskServerHttp& server)
    {
        auto running = std::async(std::launch::async, [&server] { server.start(); });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!server.is_running() && std::chrono::steady_clock::now() < limit &&
               running.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        }
        return running;
    }
};

TEST_F(HttpServer, TheFactoryMakesItAndItServesUntilStopped)
{
    const auto made = KZ::CoreTaskServer::create(KZ::ServerType::Http, 0, false, zooDir().string());
    auto* server = dynamic_cast<KZ::CoreTaskServerHttp*>(made.get());
    ASSERT_NE(server, nullptr);
    EXPECT_FALSE(server->is_running());
    auto running = startAsync(*server);
    ASSERT_TRUE(server->is_running());

    KZ::HttpSession client;
    client.setUrl("http://127.0.0.1:" + std::to_string(server->port()) + "/v1/system_info");
    client.setTimeoutMs(20000);
    const KZ::HttpResponse answer = client.get();
    EXPECT_EQ(answer.status_code, 200) << answer.error;
    EXPECT_TRUE(json::parse(answer.text).is_object()) << answer.text;

    server->stop();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    running.get();
    EXPECT_FALSE(server->is_running());
    std::string reply = "untouched";
    EXPECT_FALSE(KZ::CoreTaskServer::sendToServer(KZ::ServerType::Http, "{}", &reply, "127.0.0.1", 1));
    EXPECT_EQ(reply, "untouched");
}

// The server's own end of the connection from client, once the server has
// answered what client sent.
std::vector<int> serverEnds(int server_port, asio::ip::tcp::socket& client)
{
    return kztest::connectionSockets(static_cast<uint16_t>(server_port), client.local_endpoint().port());
}

// Sends request and reads the head of the answer.
std::string headExchange(asio::ip::tcp::socket& client, const std::string& request)
{
    asio::write(client, asio::buffer(request));
    asio::streambuf answer;
    asio::read_until(client, answer, "\r\n\r\n");
    const auto data = answer.data();
    return std::string(asio::buffers_begin(data), asio::buffers_end(data));
}

// Answers and results are small messages sent back to back, each of which
// Nagle's algorithm would hold behind the client's delayed ack.
TEST_F(HttpServer, EveryConnectionOfEitherServerSendsWithoutDelay)
{
    KZ::CoreTaskServerHttp http_server(0, false, zooDir().string());
    auto running = startAsync(http_server);
    ASSERT_TRUE(http_server.is_running());
    const struct {
        const char* kind;
        std::string request;
        const char* answer;
    } cases[] = {
        {"HTTP request", "GET /v1/system_info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200"},
        {"WebSocket stream",
         "GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 101"},
    };
    for (const auto& entry : cases) {
        asio::io_context io;
        asio::ip::tcp::socket client(io);
        client.connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(http_server.port())));
        EXPECT_EQ(headExchange(client, entry.request).rfind(entry.answer, 0), 0u) << entry.kind;
        const auto ends = serverEnds(http_server.port(), client);
        ASSERT_FALSE(ends.empty()) << entry.kind;
        for (const int fd : ends) {
            EXPECT_TRUE(kztest::noDelay(fd)) << entry.kind;
        }
    }
    http_server.stop();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    kzsrv::Client tcp_client(serverStart());
    EXPECT_EQ(tcp_client.command(kzsrv::versioned({{"op", "sleep"}}))["success"], true);
    // The server also keeps a duplicate of the descriptor, for stopping.
    const auto ends = serverEnds(server().port(), tcp_client.socket());
    ASSERT_FALSE(ends.empty());
    for (const int fd : ends) {
        EXPECT_TRUE(kztest::noDelay(fd)) << "TCP connection";
    }
}

TEST_F(HttpServer, StopBeforeStartEndsTheRunSoonAfterItBegan)
{
    KZ::CoreTaskServerHttp server(0, false, zooDir().string());
    server.stop();
    auto running = std::async(std::launch::async, [&server] { server.start(); });
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    running.get();
    EXPECT_FALSE(server.is_running());
}

TEST_F(HttpServer, PortsOutsideTheRangeAreRefused)
{
    for (const int port : {-1, 65536, 65536 + 8080}) {
        EXPECT_THROW(KZ::CoreTaskServerHttp(port, false, zooDir().string()), KZException) << port;
    }
}

TEST_F(HttpServer, StartRaisesWhenThePortIsTakenAndNeverRuns)
{
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    KZ::CoreTaskServerHttp server(taken.local_endpoint().port(), false, zooDir().string());
    bool seen_running = false;
    auto running = std::async(std::launch::async, [&server] { server.start(); });
    while (running.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        seen_running = seen_running || server.is_running();
    }
    EXPECT_ANY_THROW(running.get());
    EXPECT_FALSE(seen_running);
    EXPECT_FALSE(server.is_running());
}

}  // namespace
