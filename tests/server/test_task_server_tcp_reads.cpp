// What the TCP task server reads from a peer outside a stream's frames: the
// messages it throws away after refusing a stream are never kept and must
// arrive whole in time, commands count in the memory budget and their peer's
// share while they are read, a stream request's configuration must be an
// object, and a reply to sendToServer is bounded by the message limit.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "Core/kz_task_server_http.h"
#include "tests/server/resident_memory.h"
#include "tests/server/server_test_support.h"
#include "tests/server/websocket_test_client.h"

namespace {

using kzsrv::Client;
using kzsrv::eventually;
using kzsrv::json;
using kzsrv::kResidentMemoryShowsWhatIsKept;
using kzsrv::residentBytes;
using kzsrv::versioned;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1u << 20;

// Whether the peer took every byte sent on the socket (within limit).
bool allTaken(int fd, std::chrono::seconds limit = std::chrono::seconds(60))
{
    return eventually(
        [fd] {
            int unsent = 0;
            return ::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent == 0;
        },
        limit);
}

// The most resident memory of this process (the server's), and the most
// budget bytes held for 127.0.0.1, sampled until the object goes.
class Peaks {
public:
    explicit Peaks(KZ::CoreTaskServerAsio& server)
        : m_thread([this, &server] {
              while (!m_stop) {
                  m_held = std::max<uint64_t>(m_held, server.bytesHeld("127.0.0.1"));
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
    Peaks(const Peaks&) = delete;
    Peaks& operator=(const Peaks&) = delete;
    uint64_t held() const { return m_held; }
    uint64_t resident() const { return m_resident; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_held{0};
    std::atomic<uint64_t> m_resident{0};
    std::thread m_thread;
};

// Sends bytes until all are sent or the server has taken nothing for a
// second (it reads no more of them).
void sendUntilStalled(Client& client, const std::string& bytes)
{
    const int fd = client.socket().native_handle();
    const timeval stall{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            return;
        }
        sent += static_cast<size_t>(count);
    }
}

// Ends a connection with a reset, whatever its client still had to send.
void resetConnection(Client& client)
{
    const linger reset{1, 0};
    ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    client.close();
}

// Whether the server closed the connection, waiting for it at most limit.
bool closedWithin(Client& client, std::chrono::seconds limit)
{
    pollfd readable{client.socket().native_handle(), POLLIN, 0};
    return ::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) > 0 &&
           client.closedByServer();
}

class TcpReads : public kzsrv::ServerTest {
protected:
    void settingSet(const std::string& name, const std::string& value)
    {
        m_settings.push_back(std::make_unique<kztest::ScopedEnv>(name, value));
    }

    // A client whose stream request for a model that does not exist got its error.
    std::unique_ptr<Client> refusedStream(int port)
    {
        auto client = std::make_unique<Client>(port);
        client->sendJson(versioned({{"op", "stream"}, {"name", "absent"}}));
        const json error = client->receiveMsgpack();
        EXPECT_EQ(error.at("success"), false) << error;
        return client;
    }

private:
    std::vector<std::unique_ptr<kztest::ScopedEnv>> m_settings;
};

TEST_F(TcpReads, MessagesAfterARefusedStreamAreNotKept)
{
    settingSet("KZ_SERVER_MAX_HELD_BYTES", std::to_string(64 * kMiB));
    // Each message stays unfinished while the others are sent.
    settingSet("KZ_SERVER_REQUEST_TIMEOUT_S", "600");
    const int port = serverStart();
    constexpr size_t clients = 4;
    constexpr uint64_t announced = 64 * kMiB;
    constexpr uint64_t sent = 48 * kMiB;
    std::vector<std::unique_ptr<Client>> streams;
    for (size_t i = 0; i < clients; ++i) {
        streams.push_back(refusedStream(port));
    }
    const uint64_t before = residentBytes();
    {
        Peaks peaks(server());
        const std::string piece(kMiB, 'x');
        for (auto& stream : streams) {
            stream->sendRaw(Client::header(announced));
            for (uint64_t at = 0; at < sent; at += piece.size()) {
                stream->sendRaw(piece);
            }
        }
        for (auto& stream : streams) {
            ASSERT_TRUE(allTaken(stream->socket().native_handle()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (kResidentMemoryShowsWhatIsKept) {
            EXPECT_LE(peaks.resident(), before + 32 * kMiB)
                << "resident memory grew by " << (peaks.resident() - before) / kMiB << " MiB";
        }
    }
    // Once whole, the messages are still thrown away, and the end marker ends
    // the connection.
    const std::string rest(announced - sent, 'x');
    for (auto& stream : streams) {
        stream->sendRaw(rest);
        stream->sendEnd();
        EXPECT_TRUE(closedWithin(*stream, std::chrono::seconds(60)));
    }
}

// A connection whose stream was refused ends when what it sends is not a
// message the server may throw away in time.
struct EndedDiscardCase {
    const char* name;
    std::string sent;
};

TEST_F(TcpReads, AMessageAfterARefusedStreamEndsTheConnectionWhenNotWholeInTimeOrTooLong)
{
    settingSet("KZ_SERVER_REQUEST_TIMEOUT_S", "1");
    settingSet("KZ_SERVER_MAX_MESSAGE_BYTES", std::to_string(kMiB));
    const EndedDiscardCase cases[] = {
        {"a message that stops half-way", Client::header(1000) + std::string(10, 'x')},
        {"a length that stops half-way", std::string(2, '\0')},
        {"a message above the message limit", Client::header(kMiB + 1)},
    };
    const int port = serverStart();
    for (const EndedDiscardCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto client = refusedStream(port);
        client->sendRaw(c.sent);
        // Far beyond the limit of 1 s, also on a busy machine.
        EXPECT_TRUE(closedWithin(*client, std::chrono::seconds(60)));
    }
}

TEST_F(TcpReads, StalledLargeCommandsFromOnePeerStayWithinItsShare)
{
    constexpr uint64_t budget = 64 * kMiB;
    constexpr uint64_t share = budget / 4;
    settingSet("KZ_SERVER_MAX_HELD_BYTES", std::to_string(budget));
    settingSet("KZ_SERVER_REQUEST_TIMEOUT_S", "600");
    const int port = serverStart();
    constexpr size_t clients = 24;
    constexpr uint64_t command_bytes = 4 * kMiB;
    // All of a command but its last byte.
    const std::string command = Client::header(command_bytes) + std::string(command_bytes - 1, ' ');
    std::vector<std::unique_ptr<Client>> senders;
    const uint64_t before = residentBytes();
    {
        Peaks peaks(server());
        std::vector<std::future<void>> sending;
        for (size_t i = 0; i < clients; ++i) {
            senders.push_back(std::make_unique<Client>(port));
            sending.push_back(std::async(std::launch::async, sendUntilStalled, std::ref(*senders.back()),
                                         std::cref(command)));
        }
        for (auto& done : sending) {
            done.get();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // What the server read of the commands counts, up to the peer's
        // share; beyond it only the first bytes of each, which never wait.
        EXPECT_GE(peaks.held(), share / 2) << "budget bytes held for the peer";
        EXPECT_LE(peaks.held(), share + clients * (64u << 10)) << "budget bytes held for the peer";
        if (kResidentMemoryShowsWhatIsKept) {
            EXPECT_LE(peaks.resident(), before + 48 * kMiB)
                << "resident memory grew by " << (peaks.resident() - before) / kMiB << " MiB";
        }

        // Small commands are still served, from that peer and from another.
        for (const char* source : {"", "127.0.0.2"}) {
            SCOPED_TRACE(source);
            Client other(port, source);
            EXPECT_EQ(other.command(versioned({{"op", "modelzoo"}})).at("success"), true);
        }
    }
    for (auto& sender : senders) {
        resetConnection(*sender);
    }
    EXPECT_TRUE(eventually([this] { return server().bytesHeld("127.0.0.1") == 0; }))
        << server().bytesHeld("127.0.0.1");
}

// Large commands of one peer that fit its share only a few at a time are all
// served, one after another: none waits for room holding half of it, which
// would let them all wait on each other until the request deadline.
TEST_F(TcpReads, LargeCommandsOfOnePeerThatFitOnlyAFewAtATimeAreAllServed)
{
    constexpr uint64_t budget = 64 * kMiB;  // a share of 16 MiB: two such commands
    settingSet("KZ_SERVER_MAX_HELD_BYTES", std::to_string(budget));
    settingSet("KZ_SERVER_REQUEST_TIMEOUT_S", "30");
    const int port = serverStart();
    std::string text = versioned({{"op", "modelzoo"}}).dump();
    text += std::string(4 * kMiB - text.size(), ' ');
    constexpr size_t clients = 8;
    std::vector<std::future<json>> replies;
    for (size_t i = 0; i < clients; ++i) {
        replies.push_back(std::async(std::launch::async, [port, &text] {
            Client client(port);
            client.sendMessage(text);
            return client.receiveJson();
        }));
    }
    for (size_t i = 0; i < clients; ++i) {
        SCOPED_TRACE(i);
        json reply;
        ASSERT_NO_THROW(reply = replies[i].get()) << "the connection ended without an answer";
        EXPECT_EQ(reply.at("success"), true) << reply;
    }
    EXPECT_TRUE(eventually([this] { return server().bytesHeld("127.0.0.1") == 0; }))
        << server().bytesHeld("127.0.0.1");
}

// A command counts twice its bytes (its text and its parsed form): one that
// could never fit its peer's share is refused at its length.
struct CommandSizeCase {
    size_t bytes;
    bool served;
};

TEST_F(TcpReads, ACommandThatCouldNeverFitItsPeersShareIsRefusedAtItsLength)
{
    constexpr uint64_t share = kMiB;
    settingSet("KZ_SERVER_MAX_HELD_BYTES", std::to_string(4 * share));
    settingSet("KZ_SERVER_MAX_HELD_BYTES_PER_PEER", std::to_string(share));
    const int port = serverStart();
    const CommandSizeCase cases[] = {{share / 4, true}, {share / 2, true}, {share / 2 + 1, false}, {share, false}};
    for (const CommandSizeCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        Client client(port);
        std::string text = versioned({{"op", "modelzoo"}}).dump();
        const size_t command_size = text.size();
        text += std::string(c.bytes - text.size(), ' ');
        if (c.served) {
            client.sendMessage(text);
        } else {
            // Only the length and the command's first bytes: the answer comes
            // from the length alone, and the rest, which the server never
            // reads, could meet its end of the connection mid-write.
            client.sendRaw(Client::header(text.size()) + text.substr(0, command_size));
        }
        const json reply = client.receiveJson();
        EXPECT_EQ(reply.at("success"), c.served) << reply;
        if (c.served) {
            continue;
        }
        EXPECT_NE(reply.at("msg").get<std::string>().find("KZ_SERVER_MAX_HELD_BYTES_PER_PEER"), std::string::npos)
            << reply;
        // Its bytes were never read: the connection ends.
        EXPECT_TRUE(closedWithin(client, std::chrono::seconds(60)));
    }
}

// A stream request's "config" that is not an object is refused as a wrong
// configuration is, on both servers, and no stream opens.
TEST_F(TcpReads, AStreamConfigThatIsNotAnObjectIsRefusedOnBothServers)
{
    const json configs[] = {5, "x", json::array({1}), true};
    const int port = serverStart();
    kzsrv::RunningServer<KZ::CoreTaskServerHttp> http(zooDir());
    for (const json& config : configs) {
        SCOPED_TRACE(config.dump());
        {
            Client client(port);
            client.sendJson(versioned({{"op", "stream"}, {"name", "echo"}, {"config", config}}));
            // An opened stream would answer the frame with its echo.
            client.sendJson({{"i", 0}});
            client.sendEnd();
            const json answer = client.receiveMsgpack();
            EXPECT_EQ(answer.value("success", true), false) << answer;
            EXPECT_NE(answer.value("msg", std::string()).find("\"config\""), std::string::npos) << answer;
        }
        {
            kzsrv::WebSocketClient client(http.port());
            const json answer = client.configure("echo", config);
            EXPECT_EQ(answer.at("success"), false) << answer;
            EXPECT_NE(answer.value("msg", std::string()).find("\"config\""), std::string::npos) << answer;
        }
    }
    // An object, or none, still opens the stream.
    for (const json& config : {json::object(), json()}) {
        kzsrv::WebSocketClient client(http.port());
        EXPECT_EQ(client.configure("echo", config).at("success"), true);
    }
}

// A reply to sendToServer longer than the message limit is refused at its
// length, before anything of it is kept.
TEST_F(TcpReads, AReplyAboveTheMessageLimitIsRefusedAtItsLength)
{
    settingSet("KZ_SERVER_MAX_MESSAGE_BYTES", std::to_string(kMiB));
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const int port = acceptor.local_endpoint().port();
    // A stand-in that answers with a well-formed reply of 2 MiB.
    std::string reply = json{{"success", true}, {"VERSION", 4}}.dump();
    reply.insert(reply.size() - 1, std::string(2 * kMiB, ' '));
    auto standin = std::async(std::launch::async, [&] {
        asio::ip::tcp::socket peer(io);
        acceptor.accept(peer);
        std::string head(4, '\0');
        asio::read(peer, asio::buffer(head));
        const auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
        std::string request((b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3), '\0');
        asio::read(peer, asio::buffer(request));
        asio::error_code ignored;
        asio::write(peer, asio::buffer(Client::header(reply.size()) + reply), ignored);
        peer.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    });
    std::string response;
    try {
        KZ::CoreTaskServerAsio::sendToServer(versioned({{"op", "modelzoo"}}).dump(), &response, "127.0.0.1", port);
        ADD_FAILURE() << "a reply of " << response.size() << " bytes was taken";
    } catch (const std::exception& error) {
        EXPECT_NE(std::string(error.what()).find("exceeds the limit"), std::string::npos) << error.what();
    }
    standin.get();
}

}  // namespace
