#pragma once
// Helpers of the client-library tests: the stand-alone task server over a
// temporary zoo of DUMMY models, stand-in peers on 127.0.0.1 that play a
// faulty server, and a port where nothing listens.

#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "client/kz_client.h"
#include "tests/support/kz_test_support.h"
#include "tests/tensors/tensor_test_helpers.h"
#include "tests/zoo/zoo_test_support.h"

namespace kzclient {

using nlohmann::json;
namespace fs = std::filesystem;
using kztest::expectKZException;

// A DUMMY model document (echoes each frame's JSON text) with DEVICE overrides.
inline json dummyModel(const json& device = json::object())
{
    json document = kzzoo::dummyModel("c1");
    for (const auto& [key, value] : device.items()) {
        document["DEVICE"][0][key] = value;
    }
    return document;
}

// The frame bytes of a JSON value, as the DUMMY device expects them.
inline std::vector<char> frameOf(const json& value)
{
    const std::string text = value.dump();
    return std::vector<char>(text.begin(), text.end());
}

// Results an observer collected, with their frame infos.
struct Collected {
    std::mutex mutex;
    std::vector<std::pair<json, std::string>> results;

    KZ::Client::callback_t observer()
    {
        return [this](const json& result, const std::string& info) {
            std::lock_guard<std::mutex> lock(mutex);
            results.emplace_back(result, info);
        };
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return results.size();
    }
};

// Streams frames {"i": n} with infos "info n" to the echo model on an open
// stream of depth 8 observed by collected, and checks that each result came
// back once, in order, with its info, the depth never exceeded.
inline void expectEchoedInOrder(KZ::Client& client, Collected& collected, int frames)
{
    for (int i = 0; i < frames; ++i) {
        client.dataSend({frameOf({{"i", i}})}, "info " + std::to_string(i));
        EXPECT_LE(client.outstandingResultsCountGet(), 8);
    }
    client.dataEnd();
    EXPECT_EQ(client.outstandingResultsCountGet(), 0);
    EXPECT_EQ(client.lastError(), "");
    ASSERT_EQ(collected.results.size(), size_t(frames));
    for (int i = 0; i < frames; ++i) {
        EXPECT_EQ(collected.results[i].first, (json{{"i", i}})) << i;
        EXPECT_EQ(collected.results[i].second, "info " + std::to_string(i));
    }
}

// The task server program on a free port of 127.0.0.1, serving models (name
// -> document) from a temporary zoo over protocol ("asio" or "http");
// stopped when the object goes.
class ZooServer {
public:
    explicit ZooServer(const std::vector<std::pair<std::string, json>>& models = {{"echo", dummyModel()}},
                       const std::string& protocol = "asio")
        : m_protocol(protocol)
    {
        std::string pattern = (fs::temp_directory_path() / "kz_client_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_base = pattern;
        for (const auto& [name, document] : models) {
            kzzoo::writeFile(m_base / "zoo" / name / (name + ".json"), document.dump());
        }
        kztest::ScopedEnv bind("KZ_SERVER_BIND_ADDRESS", std::string("127.0.0.1"));
        m_process = std::make_unique<kzzoo::HelperProcess>(
            std::vector<std::string>{KZ_TEST_SERVER_PROGRAM, "0", (m_base / "zoo").string(), protocol});
        const std::string line = m_process->readLine();
        if (line.rfind("listening ", 0) != 0) {
            throw std::runtime_error("the task server did not start: '" + line + "'");
        }
        m_port = std::stoi(line.substr(10));
    }
    ~ZooServer()
    {
        m_process.reset();
        std::error_code ignored;
        fs::remove_all(m_base, ignored);
    }

    int port() const { return m_port; }
    // The address a client is made from: "http://" for the HTTP protocol.
    std::string address() const
    {
        return (m_protocol == "http" ? "http://127.0.0.1:" : "127.0.0.1:") + std::to_string(m_port);
    }
    fs::path zoo() const { return m_base / "zoo"; }

private:
    std::string m_protocol;
    fs::path m_base;
    std::unique_ptr<kzzoo::HelperProcess> m_process;
    int m_port = 0;
};

// Framed messages on a raw socket, as a stand-in server writes and reads them.
inline void framedSend(asio::ip::tcp::socket& socket, const std::string& payload)
{
    const uint32_t n = static_cast<uint32_t>(payload.size());
    const std::string header = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    asio::write(socket, asio::buffer(header + payload));
}

inline std::string framedReceive(asio::ip::tcp::socket& socket)
{
    unsigned char head[4];
    asio::read(socket, asio::buffer(head));
    std::string payload((uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3],
                        '\0');
    asio::read(socket, asio::buffer(payload));
    return payload;
}

// A peer on 127.0.0.1 that runs serve on a thread of its own for each
// connection it accepts (numbered from 0 in accept order) until the object
// goes; serve's errors end that connection only. Destruction shuts every
// connection down, so a serve blocked in a read ends.
class StandInPeer {
public:
    using serve_t = std::function<void(asio::ip::tcp::socket&, int connection_index)>;

    explicit StandInPeer(serve_t serve) : m_serve(std::move(serve))
    {
        m_acceptor.open(asio::ip::tcp::v4());
        m_acceptor.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        m_acceptor.listen();
        m_thread = std::thread([this] { acceptLoop(); });
    }
    ~StandInPeer()
    {
        m_stopping = true;
        ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
        m_thread.join();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const auto& socket : m_sockets) {
                ::shutdown(socket->native_handle(), SHUT_RDWR);
            }
        }
        for (std::thread& connection : m_connections) {
            connection.join();
        }
    }

    int port() const { return m_acceptor.local_endpoint().port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

private:
    void acceptLoop()
    {
        for (int index = 0; !m_stopping; ++index) {
            auto socket = std::make_shared<asio::ip::tcp::socket>(m_io);
            asio::error_code ec;
            m_acceptor.accept(*socket, ec);
            if (ec || m_stopping) {
                return;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sockets.push_back(socket);
            m_connections.emplace_back([this, socket, index] {
                try {
                    m_serve(*socket, index);
                } catch (const std::exception&) {
                }
            });
        }
    }

    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor{m_io};
    serve_t m_serve;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> m_sockets;
    std::vector<std::thread> m_connections;
    std::thread m_thread;
};

// Holds every connection open, reading and dropping whatever arrives, until
// the client closes it: a server that never answers.
inline void silentServe(asio::ip::tcp::socket& socket, int)
{
    char sink[4096];
    asio::error_code ec;
    while (!ec) {
        socket.read_some(asio::buffer(sink), ec);
    }
}

// A stand-in server for a TCP client: the client's first connection (its
// command connection) is held silently, every later one (a stream) is
// served by serve.
inline StandInPeer::serve_t streamServe(std::function<void(asio::ip::tcp::socket&)> serve)
{
    return [serve](asio::ip::tcp::socket& socket, int index) {
        if (index == 0) {
            silentServe(socket, index);
        } else {
            serve(socket);
        }
    };
}

// A port of 127.0.0.1 where nothing listens.
inline int closedPort()
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace kzclient
