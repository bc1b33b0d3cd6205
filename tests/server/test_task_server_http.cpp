// The HTTP task server's life in this process: made by the factory, stopped
// before it started, refusing ports it cannot use, raising when it cannot
// listen. Its routes and streams are driven from Python
// (tests/python/test_http_task_server.py).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "Core/kz_http_session.h"
#include "Core/kz_task_server_http.h"
#include "Utilities/kz_exception.h"
#include "tests/server/server_test_support.h"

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
