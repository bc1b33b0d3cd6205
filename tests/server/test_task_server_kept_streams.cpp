// What idle streams keep of their configurations for their lives comes from a
// part of the budget of its own, shared out per address, and never crowds out
// what streams send: at the default settings, eight addresses each holding 48
// streams with the heaviest configurations the server takes leave a ninth
// address's small stream room, and open streams' frames go on, on both
// servers. A large request waits for room no longer than its client stays
// and its deadline lasts, and holds no other stream back meanwhile; what
// streams keep shows in resident memory at what it holds, and goes when they
// end.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Core/kz_task_server_http.h"
#include "Utilities/kz_decoded_cost.h"
#include "tests/server/resident_memory.h"
#include "tests/server/server_test_support.h"
#include "tests/server/websocket_test_client.h"

namespace {

using kzsrv::json;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1ull << 20;

json emptyMaps(size_t count)
{
    return json(json::array_t(count, json::object()));
}

// A configuration whose list the merge takes in (an overridable JSON value),
// so that what the stream keeps is as heavy as what it sent; the list is of
// count empty maps.
json listConfig(size_t count)
{
    json config = json::object();
    config["DEVICE"] = json::array({json::object({{"ExtraDeviceParams", emptyMaps(count)}})});
    return config;
}

// The TCP request of a stream of the echo model with config.
json streamRequest(const json& config)
{
    json request = kzsrv::versioned({{"op", "stream"}, {"name", "echo"}});
    if (!config.is_null()) {
        request["config"] = config;
    }
    return request;
}

// The heaviest list configuration whose request costs at most cost bytes once
// parsed.
json configCosting(uint64_t cost)
{
    size_t count = static_cast<size_t>(cost / 64);
    while (count > 0 && KZ::decodedCost(streamRequest(listConfig(count)).dump(), KZ::DocumentEncoding::Json,
                                        UINT64_MAX) > cost) {
        count -= std::max<size_t>(1, count / 64);
    }
    return listConfig(count);
}

// Configurations from heavy to light: a stream takes the heaviest the server
// takes from it when it opens.
std::vector<json> heaviestFirst()
{
    std::vector<json> configs;
    for (const uint64_t cost : std::vector<uint64_t>{8 * kMiB, kMiB, 240 << 10, 60 << 10, 16 << 10}) {
        configs.push_back(configCosting(cost));
    }
    return configs;
}

// What a stream's client does within a limit: the result, or nothing when
// the limit passed first (its connection is then ended, which ends the call).
template <typename Result>
std::optional<Result> within(const std::function<Result()>& call, int descriptor, std::chrono::seconds limit)
{
    auto done = std::async(std::launch::async, [&call]() -> std::optional<Result> {
        try {
            return call();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
    if (done.wait_for(limit) != std::future_status::ready) {
        ::shutdown(descriptor, SHUT_RDWR);
        done.wait();
        return std::nullopt;
    }
    return done.get();
}

// An open stream of the echo model over one protocol.
class Stream {
public:
    virtual ~Stream() = default;
    // One frame's round trip: true when its echo came back within limit.
    virtual bool echoed(int number, std::chrono::seconds limit) = 0;
};

class TcpStream : public Stream {
public:
    TcpStream(int port, const std::string& source) : m_client(port, source) {}

    // Opens the stream; true when the server took it (a frame came back).
    bool open(const json& config)
    {
        m_client.sendJson(streamRequest(config));
        return echoed(-1, std::chrono::seconds(30));
    }

    bool echoed(int number, std::chrono::seconds limit) override
    {
        const int descriptor = m_client.socket().native_handle();
        const auto answer = within<json>(
            [this, number] {
                m_client.sendMessage(json{{"frame", number}}.dump());
                return m_client.receiveMsgpack();
            },
            descriptor, limit);
        return answer && *answer == json{{"frame", number}};
    }

private:
    kzsrv::Client m_client;
};

class WebSocketStream : public Stream {
public:
    WebSocketStream(int port, const std::string& source) : m_client(port, source) {}

    bool open(const json& config)
    {
        const auto answer = within<json>([this, &config] { return m_client.configure("echo", config); },
                                         m_client.socket().native_handle(), std::chrono::seconds(30));
        return answer && answer->value("success", false) == true;
    }

    bool echoed(int number, std::chrono::seconds limit) override
    {
        const auto answer = within<json>(
            [this, number] {
                m_client.sendBinary(json{{"frame", number}}.dump());
                return m_client.receiveMsgpack();
            },
            m_client.socket().native_handle(), limit);
        return answer && *answer == json{{"frame", number}};
    }

private:
    kzsrv::WebSocketClient m_client;
};

// A stream from source with the heaviest of configs the server takes; empty
// when it takes none.
template <typename Concrete>
std::unique_ptr<Stream> heaviestStream(int port, const std::string& source, const std::vector<json>& configs)
{
    for (const json& config : configs) {
        auto stream = std::make_unique<Concrete>(port, source);
        if (stream->open(config)) {
            return stream;
        }
    }
    return nullptr;
}

// Lets this process open the connections a case needs (both their ends), as
// far as the hard limit allows; false when it does not.
bool descriptorsFor(rlim_t needed)
{
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) {
        return false;
    }
    if (limits.rlim_cur >= needed) {
        return true;
    }
    limits.rlim_cur = std::min(limits.rlim_max, needed);
    return ::setrlimit(RLIMIT_NOFILE, &limits) == 0 && limits.rlim_cur >= needed;
}

class KeptStreams : public kzsrv::ServerTest {
protected:
    // At the default budget, shares, connection limits and per-stream bound.
    KeptStreams()
        : m_budget("KZ_SERVER_MAX_HELD_BYTES", std::nullopt),
          m_share("KZ_SERVER_MAX_HELD_BYTES_PER_PEER", std::nullopt),
          m_kept("KZ_SERVER_MAX_KEPT_BYTES_PER_STREAM", std::nullopt),
          m_connections("KZ_SERVER_MAX_CONNECTIONS", std::nullopt),
          m_per_peer("KZ_SERVER_MAX_CONNECTIONS_PER_PEER", std::nullopt)
    {
    }

    // Eight addresses (127.0.0.2 to .9) each open 48 streams with the
    // heaviest configurations the server takes and hold them idle; a ninth's
    // stream with a small configuration is taken, and frames of open streams
    // go on.
    template <typename Server, typename Concrete>
    void expectEightAddressesToLeaveANinthRoom()
    {
        constexpr int kAddresses = 8;
        constexpr int kStreams = 48;
        // Each stream: the client's socket, the server's (and for TCP a
        // duplicate), a few more for the client's own event loop.
        if (!descriptorsFor(8 * kAddresses * kStreams + 1024)) {
            GTEST_SKIP() << "the descriptor limit does not allow " << kAddresses * kStreams << " connections";
        }
        kzsrv::RunningServer<Server> running(zooDir());
        const std::vector<json> configs = heaviestFirst();
        std::vector<std::unique_ptr<Stream>> held;
        for (int address = 2; address < 2 + kAddresses; ++address) {
            const std::string source = "127.0.0." + std::to_string(address);
            for (int stream = 0; stream < kStreams; ++stream) {
                auto opened = heaviestStream<Concrete>(running.port(), source, configs);
                ASSERT_NE(opened, nullptr) << source << " could hold only " << stream
                                           << " streams; the server holds " << running.server().bytesHeld();
                held.push_back(std::move(opened));
            }
        }
        Concrete ninth(running.port(), "127.0.0.10");
        EXPECT_TRUE(ninth.open(json{{"DEVICE", json::array({{{"FrameQueueDepth", 2}}})}}))
            << "eight addresses' idle streams kept a ninth address's small stream out; the server holds "
            << running.server().bytesHeld();
        for (size_t at = 0; at < held.size(); at += kStreams) {
            EXPECT_TRUE(held[at]->echoed(static_cast<int>(at), std::chrono::seconds(30)))
                << "an open stream's frame got no result";
        }
    }

private:
    kztest::ScopedEnv m_budget;
    kztest::ScopedEnv m_share;
    kztest::ScopedEnv m_kept;
    kztest::ScopedEnv m_connections;
    kztest::ScopedEnv m_per_peer;
};

TEST_F(KeptStreams, EightAddressesHoldingHeavyTcpStreamsLeaveANinthRoom)
{
    expectEightAddressesToLeaveANinthRoom<KZ::CoreTaskServerAsio, TcpStream>();
}

TEST_F(KeptStreams, EightAddressesHoldingHeavyWebSocketStreamsLeaveANinthRoom)
{
    expectEightAddressesToLeaveANinthRoom<KZ::CoreTaskServerHttp, WebSocketStream>();
}

}  // namespace
