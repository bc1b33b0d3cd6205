#pragma once
// Helpers of the TCP task-server tests: a zoo directory of DUMMY models, a
// server running in this process on a free port of 127.0.0.1, and a framed
// client that may bind 127.0.0.2 to play a remote peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "Core/kz_task_server_asio.h"
#include "tests/support/kz_test_support.h"
#include "tests/zoo/zoo_test_support.h"

namespace kzsrv {

using nlohmann::json;
namespace fs = std::filesystem;

// A framed-protocol client of a server on 127.0.0.1, from source_address
// when given; a positive receive_buffer sets the socket's receive buffer
// first (a client that reads nothing then leaves the results with the server).
class Client {
public:
    explicit Client(int port, const std::string& source_address = "", int receive_buffer = 0)
    {
        if (!source_address.empty() || receive_buffer > 0) {
            m_socket.open(asio::ip::tcp::v4());
        }
        if (receive_buffer > 0) {
            m_socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        }
        if (!source_address.empty()) {
            m_socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source_address), 0));
        }
        m_socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
        m_socket.set_option(asio::ip::tcp::no_delay(true));
    }

    void sendRaw(const std::string& bytes) { asio::write(m_socket, asio::buffer(bytes)); }

    static std::string header(size_t length)
    {
        return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                static_cast<char>(length)};
    }

    void sendMessage(const std::string& payload) { sendRaw(header(payload.size()) + payload); }
    void sendJson(const json& command) { sendMessage(command.dump()); }
    void sendEnd() { sendRaw(std::string(4, '\0')); }

    // One framed message; throws when the server closed the connection first.
    std::string receiveMessage()
    {
        std::string head(4, '\0');
        asio::read(m_socket, asio::buffer(head));
        const auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
        std::string payload((b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3), '\0');
        asio::read(m_socket, asio::buffer(payload));
        return payload;
    }

    json receiveJson() { return json::parse(receiveMessage()); }
    json receiveMsgpack() { return json::from_msgpack(receiveMessage()); }

    json command(const json& request)
    {
        sendJson(request);
        return receiveJson();
    }

    // True when the server closed the connection (end of stream before any byte).
    bool closedByServer()
    {
        char byte = 0;
        asio::error_code ec;
        asio::read(m_socket, asio::buffer(&byte, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

    void close()
    {
        asio::error_code ignored;
        m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }

    asio::ip::tcp::socket& socket() { return m_socket; }

private:
    asio::io_context m_io;
    asio::ip::tcp::socket m_socket{m_io};
};

// A DUMMY document with DEVICE overrides (echoes each frame's JSON text).
// Whether predicate holds within limit, asked every 10 ms.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline json dummyModel(const json& device = json::object())
{
    json document = kzzoo::dummyModel("c1");
    for (const auto& [key, value] : device.items()) {
        document["DEVICE"][0][key] = value;
    }
    return document;
}

// A zoo directory with the model "echo" in its own subdirectory, a private
// HOME, and the listening address on 127.0.0.1.
class ServerTest : public ::testing::Test {
protected:
    ServerTest() : m_bind("KZ_SERVER_BIND_ADDRESS", std::string("127.0.0.1")), m_remote("KZ_SERVER_REMOTE_CONTROL", std::nullopt)
    {
        std::string pattern = (fs::temp_directory_path() / "kz_server_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_base = pattern;
        kzzoo::writeFile(zooDir() / "echo" / "echo.json", dummyModel().dump());
    }
    ~ServerTest() override
    {
        serverStop();
        std::error_code ignored;
        fs::remove_all(m_base, ignored);
    }

    fs::path base() const { return m_base; }
    fs::path zooDir() const { return m_base / "zoo"; }

    // Starts the server on a free port and waits until it accepts connections.
    int serverStart()
    {
        m_server = std::make_unique<KZ::CoreTaskServerAsio>(0, false, zooDir().string());
        m_running = std::async(std::launch::async, [this] { m_server->start(); });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!m_server->is_running() && std::chrono::steady_clock::now() < limit) {
            if (m_running.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) {
                m_running.get();
            }
        }
        EXPECT_TRUE(m_server->is_running());
        return m_server->port();
    }

    // Waits for start to return (at most limit); true when it did.
    bool serverEnded(std::chrono::seconds limit = std::chrono::seconds(30))
    {
        return !m_running.valid() || m_running.wait_for(limit) == std::future_status::ready;
    }

    void serverStop()
    {
        if (m_server && m_running.valid()) {
            m_server->stop();
            m_running.get();
        }
    }

    KZ::CoreTaskServerAsio& server() { return *m_server; }
    std::future<void>& running() { return m_running; }

private:
    kztest::ScopedEnv m_bind;
    kztest::ScopedEnv m_remote;
    fs::path m_base;
    std::unique_ptr<KZ::CoreTaskServerAsio> m_server;
    std::future<void> m_running;
};

// A task server of type Server (CoreTaskServerAsio or CoreTaskServerHttp)
// running in this process on a free port of the listening address the
// environment names; stopped when the object goes.
template <typename Server>
class RunningServer {
public:
    explicit RunningServer(const fs::path& zoo) : m_server(0, false, zoo.string())
    {
        m_running = std::async(std::launch::async, [this] { m_server.start(); });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!m_server.is_running() && std::chrono::steady_clock::now() < limit &&
               m_running.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
        }
        if (!m_server.is_running()) {
            m_server.stop();
            m_running.get();  // raises why it did not start
            throw std::runtime_error("the server did not start");
        }
    }
    ~RunningServer()
    {
        m_server.stop();
        try {
            m_running.get();
        } catch (...) {
        }
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    Server& server() { return m_server; }
    int port() const { return m_server.port(); }

private:
    Server m_server;
    std::future<void> m_running;
};

inline json versioned(json command)
{
    command["VERSION"] = 4;
    return command;
}

// The most bytes a server held (held() sampled every millisecond), until the
// object goes.
class HeldPeak {
public:
    explicit HeldPeak(std::function<uint64_t()> held)
        : m_thread([this, held = std::move(held)] {
              while (!m_stop) {
                  m_peak = std::max<uint64_t>(m_peak, held());
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~HeldPeak()
    {
        m_stop = true;
        m_thread.join();
    }
    HeldPeak(const HeldPeak&) = delete;
    HeldPeak& operator=(const HeldPeak&) = delete;
    uint64_t peak() const { return m_peak; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_peak{0};
    std::thread m_thread;
};

}  // namespace kzsrv
