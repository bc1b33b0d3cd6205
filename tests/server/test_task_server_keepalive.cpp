// Every connection of both task servers carries TCP keep-alive with the
// server's timings (KZ_SERVER_KEEPALIVE), so that a peer that vanished
// without a word (no FIN) is found out and its connection ends. The server's
// end of a connection is found among this process's descriptors.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "Core/kz_task_server_http.h"
#include "tests/server/server_test_support.h"
#include "tests/server/websocket_test_client.h"

namespace {

using kzsrv::json;
using kzsrv::versioned;

struct Timings {
    bool on = false;
    int idle_s = 0;
    int interval_s = 0;
    int probes = 0;
};

int intOption(int fd, int level, int option)
{
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, level, option, &value, &size) == 0 ? value : -1;
}

// The server's end of the client's connection: the descriptor of this
// process whose ports are the client's ports the other way round.
int serverEndOf(asio::ip::tcp::socket& client)
{
    const uint16_t client_port = client.local_endpoint().port();
    const uint16_t server_port = client.remote_endpoint().port();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 || local.sin_family != AF_INET) {
            continue;
        }
        if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) {
            return fd;
        }
    }
    return -1;
}

Timings keepAliveOf(int fd)
{
    return Timings{intOption(fd, SOL_SOCKET, SO_KEEPALIVE) == 1, intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
                   intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), intOption(fd, IPPROTO_TCP, TCP_KEEPCNT)};
}

// A client connection that the server has answered once (so it has set the
// connection up), kept open while the object lives.
struct Answered {
    std::shared_ptr<void> owner;
    asio::ip::tcp::socket* socket = nullptr;
};

Answered commandConnection(int port)
{
    auto client = std::make_shared<kzsrv::Client>(port);
    EXPECT_EQ(client->command(versioned({{"op", "sleep"}})).at("success"), true);
    return {client, &client->socket()};
}

Answered tcpStream(int port)
{
    auto client = std::make_shared<kzsrv::Client>(port);
    client->sendJson(versioned({{"op", "stream"}, {"name", "echo"}}));
    client->sendJson({{"i", 1}});
    EXPECT_EQ(client->receiveMsgpack(), (json{{"i", 1}}));
    return {client, &client->socket()};
}

Answered httpRequest(int port)
{
    struct Raw {
        asio::io_context io;
        asio::ip::tcp::socket socket{io};
    };
    auto raw = std::make_shared<Raw>();
    raw->socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    asio::write(raw->socket, asio::buffer(std::string("GET /v1/system_info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    asio::streambuf answer;
    asio::read_until(raw->socket, answer, "\r\n\r\n");
    const std::string status(asio::buffers_begin(answer.data()), asio::buffers_begin(answer.data()) + 12);
    EXPECT_EQ(status, "HTTP/1.1 200");
    return {raw, &raw->socket};
}

Answered webSocketStream(int port)
{
    auto client = std::make_shared<kzsrv::WebSocketClient>(port);
    EXPECT_EQ(client->configure("echo").at("success"), true);
    client->sendBinary(json{{"i", 1}}.dump());
    EXPECT_EQ(client->receiveMsgpack(), (json{{"i", 1}}));
    return {client, &client->socket()};
}

class ServerKeepAlive : public kzsrv::ServerTest {
protected:
    template <typename Server>
    void expectKeepAlive(const std::vector<std::pair<const char*, std::function<Answered(int)>>>& connections,
                         const Timings& expected, const std::string& setting)
    {
        kzsrv::RunningServer<Server> running(zooDir());
        for (const auto& [kind, connect] : connections) {
            const Answered answered = connect(running.port());
            const int fd = serverEndOf(*answered.socket);
            ASSERT_GE(fd, 0) << kind;
            const Timings timings = keepAliveOf(fd);
            EXPECT_TRUE(timings.on) << kind << ", " << setting;
            EXPECT_EQ(timings.idle_s, expected.idle_s) << kind << ", " << setting;
            EXPECT_EQ(timings.interval_s, expected.interval_s) << kind << ", " << setting;
            EXPECT_EQ(timings.probes, expected.probes) << kind << ", " << setting;
        }
    }
};

TEST_F(ServerKeepAlive, EveryConnectionOfBothServersIsProbedWithTheSetTimings)
{
    const struct {
        std::optional<std::string> setting;
        Timings expected;
    } cases[] = {
        {std::nullopt, Timings{true, 60, 10, 6}},
        {std::string("7,3,2"), Timings{true, 7, 3, 2}},
    };
    for (const auto& c : cases) {
        const kztest::ScopedEnv setting("KZ_SERVER_KEEPALIVE", c.setting);
        const std::string shown = c.setting.value_or("(unset)");
        expectKeepAlive<KZ::CoreTaskServerAsio>({{"command", commandConnection}, {"TCP stream", tcpStream}},
                                                c.expected, shown);
        expectKeepAlive<KZ::CoreTaskServerHttp>({{"HTTP request", httpRequest}, {"WebSocket stream", webSocketStream}},
                                                c.expected, shown);
    }
}

}  // namespace
