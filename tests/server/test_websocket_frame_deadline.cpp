// A WebSocket stream's frame deadline counts the client's time only: the
// time the server takes to handle bytes it already has (a message handler
// that waits for the device or the frames in flight, say) never ends the
// client, and a client that stops inside a frame is still ended.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "Core/kz_server_peer_accounts.h"
#include "Core/kz_websocket_session.h"

namespace {

using Clock = std::chrono::steady_clock;
using KZ::ServerPeerAccounts;
using KZ::WebSocketSession;

// Far past any deadline the account keeps: a sweep at this time ends every
// frame whose clock runs.
constexpr std::chrono::hours kLongAfter(1);
// Only a guard against a hang.
constexpr std::chrono::seconds kSafetyBound(60);

constexpr unsigned kOpContinuation = 0x0;
constexpr unsigned kOpBinary = 0x2;

// A masked client frame of length bytes (key 0: the payload goes as it is).
std::string clientFrame(unsigned opcode, uint16_t length, bool fin = true)
{
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length & 0xFF);
    return frame + std::string(4, '\0') + std::string(length, 'x');
}

// The code of the close frame the server sends, after any other frames.
uint16_t closeCodeRead(asio::ip::tcp::socket& client)
{
    while (true) {
        unsigned char head[2] = {};
        asio::read(client, asio::buffer(head));
        uint64_t length = head[1] & 0x7F;
        if (length == 126 || length == 127) {
            unsigned char extended[8] = {};
            const size_t size = length == 126 ? 2 : 8;
            asio::read(client, asio::buffer(extended, size));
            length = 0;
            for (size_t i = 0; i < size; ++i) {
                length = (length << 8) | extended[i];
            }
        }
        std::string payload(length, '\0');
        asio::read(client, asio::buffer(&payload[0], payload.size()));
        if ((head[0] & 0x0F) == 0x8) {
            return payload.size() < 2 ? 0
                                      : static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                              static_cast<unsigned char>(payload[1]));
        }
    }
}

// What a client sends at once.
struct Sent {
    const char* name;
    std::string bytes;
};

class FrameDeadline : public ::testing::TestWithParam<Sent> {
protected:
    void SetUp() override
    {
        ServerPeerAccounts::Limits account_limits;
        account_limits.progress_limit = std::chrono::milliseconds(300);
        m_accounts = ServerPeerAccounts::create(account_limits, nullptr);
        m_account = m_accounts->open("127.0.0.1");
        ASSERT_TRUE(m_account);

        asio::ip::tcp::acceptor acceptor(m_io, {asio::ip::make_address("127.0.0.1"), 0});
        m_client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket accepted(m_io);
        acceptor.accept(accepted);
        WebSocketSession::Limits limits;
        limits.max_message_bytes = 1 << 20;
        limits.write_limit = std::chrono::seconds(60);
        limits.account = m_account;
        m_session = std::make_shared<WebSocketSession>(std::move(accepted), limits);
    }

    void TearDown() override
    {
        release();
        m_session.reset();
        m_io.stop();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    // Starts the session; its binary handler holds the session's only thread
    // until release, as a server that waits for its device does.
    void start()
    {
        WebSocketSession::Handlers handlers;
        handlers.message = [](std::string&&, bool, KZ::ServerMemoryBudget::Share&&) {};
        handlers.binary = [this](std::shared_ptr<KZ::FrameBuffer>&&, KZ::ServerMemoryBudget::Share&&) {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_handled;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
        };
        handlers.closed = [](std::function<void()> done) { done(); };
        m_session->start("HTTP/1.1 101 Switching Protocols\r\n\r\n", std::move(handlers));
        m_thread = std::thread([this] { m_io.run(); });
        asio::streambuf answer;
        asio::read_until(m_client, answer, "\r\n\r\n");
    }

    // Waits until the handler has taken count messages.
    bool handledWait(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kSafetyBound, [this, count] { return m_handled >= count; });
    }

    void release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

    std::shared_ptr<ServerPeerAccounts> m_accounts;
    std::shared_ptr<ServerPeerAccounts::Account> m_account;
    asio::io_context m_io;
    asio::io_context m_client_io;
    asio::ip::tcp::socket m_client{m_client_io};
    std::shared_ptr<WebSocketSession> m_session;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_handled = 0;
    bool m_released = false;
};

// What the client sends at once, all of it whole: the handler holds the
// first message while what follows it waits in the session's own buffer,
// read from the kernel and not yet parsed.
void PrintTo(const Sent& sent, std::ostream* out)
{
    *out << sent.name;
}

INSTANTIATE_TEST_SUITE_P(
    Sent, FrameDeadline,
    ::testing::Values(Sent{"OneFrame", clientFrame(kOpBinary, 1000)},
                      Sent{"AFrameAndTheNext", clientFrame(kOpBinary, 1000) + clientFrame(kOpBinary, 1000)},
                      Sent{"AMessageOfTwoFrames", clientFrame(kOpBinary, 500, false) + clientFrame(kOpContinuation, 500)}),
    [](const ::testing::TestParamInfo<Sent>& info) { return std::string(info.param.name); });

TEST_P(FrameDeadline, AServerThatHoldsWholeFramesLongPastTheTimeOutDoesNotEndItsClient)
{
    start();
    asio::write(m_client, asio::buffer(GetParam().bytes));
    ASSERT_TRUE(handledWait(1));
    // The server is behind for far longer than the time-out, with every byte
    // the client sent out of the kernel's buffer.
    m_accounts->deadlinesEnforce(Clock::now() + kLongAfter);
    EXPECT_FALSE(m_account->overdue());
    release();
    // The stream goes on: the next close is the server's going away.
    m_session->goAway();
    EXPECT_EQ(closeCodeRead(m_client), WebSocketSession::kCloseGoingAway);
}

TEST_F(FrameDeadline, AClientThatStopsInsideAFrameIsEnded)
{
    release();
    start();
    // The header and half the payload, and then nothing.
    asio::write(m_client, asio::buffer(clientFrame(kOpBinary, 1000).substr(0, 8 + 500)));
    // Once the session has read them and waits for the rest, the client's
    // time runs.
    const auto bound = Clock::now() + kSafetyBound;
    while (!m_account->overdue() && Clock::now() < bound) {
        m_accounts->deadlinesEnforce(Clock::now() + kLongAfter);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(m_account->overdue());
    EXPECT_EQ(closeCodeRead(m_client), WebSocketSession::kClosePolicyViolation);
}

}  // namespace
