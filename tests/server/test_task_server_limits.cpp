// The TCP task server under careless or hostile clients: clients that never
// read, leave in the middle of a stream, send too much, send too slowly or
// open too many connections.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/server_test_support.h"

namespace {

using kzsrv::Client;
using kzsrv::json;
using kzsrv::versioned;
using Clock = std::chrono::steady_clock;

class ServerLimits : public kzsrv::ServerTest {
protected:
    // A DUMMY model that takes time_ms per frame, in the zoo as name.
    void slowModelAdd(const std::string& name, int time_ms)
    {
        json document = kzsrv::dummyModel();
        document["DEVICE"][0]["SimulateTime_ms"] = time_ms;
        kzzoo::writeFile(zooDir() / name / (name + ".json"), document.dump());
    }
};

json streamOpen(const std::string& model)
{
    return versioned({{"op", "stream"}, {"name", model}});
}

// Whether the server sent something, or closed, within limit.
bool readableWithin(Client& client, std::chrono::seconds limit)
{
    pollfd readable{client.socket().native_handle(), POLLIN, 0};
    return ::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) > 0;
}

bool closedWithin(Client& client, std::chrono::seconds limit)
{
    return readableWithin(client, limit) && client.closedByServer();
}

// A frame of the echo model: JSON text of about size bytes.
std::string echoFrame(size_t size)
{
    return json(std::string(size, 'f')).dump();
}

// Sends frames of the given size without reading any result until the
// connection fails or the client is closed; counts the bytes it got out.
class SilentSender {
public:
    SilentSender(int port, const std::string& model, size_t frame_size, int frames)
        : m_client(std::make_unique<Client>(port))
    {
        m_client->sendJson(streamOpen(model));
        m_thread = std::thread([this, frame_size, frames] {
            const std::string frame = Client::header(frame_size + 2) + echoFrame(frame_size);
            try {
                for (int i = 0; i < frames; ++i) {
                    m_client->sendRaw(frame);
                    m_sent += frame.size();
                }
            } catch (const std::exception&) {
                // The server gave the client up, or the test closed it.
            }
        });
    }
    ~SilentSender()
    {
        // Ends a blocked send; not through the socket object, which the
        // sending thread uses.
        ::shutdown(m_client->socket().native_handle(), SHUT_RDWR);
        m_thread.join();
        m_client->close();
    }

    // Bytes sent so far, once they stopped growing for quiet.
    size_t sentOnceStalled(std::chrono::seconds quiet, std::chrono::seconds limit)
    {
        const auto end = Clock::now() + limit;
        size_t last = m_sent;
        auto since = Clock::now();
        while (Clock::now() < end && Clock::now() - since < quiet) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (m_sent != last) {
                last = m_sent;
                since = Clock::now();
            }
        }
        return last;
    }

    Client& client() { return *m_client; }

private:
    std::unique_ptr<Client> m_client;
    std::atomic<size_t> m_sent{0};
    std::thread m_thread;
};

// Clients that take no result hold no worker of the shared pool: another
// client's stream goes on at once.
TEST_F(ServerLimits, ClientsThatNeverReadDoNotStallAnotherStream)
{
    const int port = serverStart();
    std::vector<std::unique_ptr<SilentSender>> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(std::make_unique<SilentSender>(port, "echo", 1 << 20, 64));
    }
    for (auto& sender : silent) {
        sender->sentOnceStalled(std::chrono::seconds(1), std::chrono::seconds(20));
    }

    Client client(port);
    client.sendJson(streamOpen("echo"));
    for (int i = 0; i < 5; ++i) {
        client.sendJson({{"i", i}});
    }
    client.sendEnd();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(readableWithin(client, std::chrono::seconds(20))) << "result " << i << " did not come";
        EXPECT_EQ(client.receiveMsgpack(), (json{{"i", i}}));
    }
}

// A client that reads nothing is read no further than its model's queue
// depth of frames (plus what the socket buffers hold): the server's memory
// does not grow with what the client sends.
TEST_F(ServerLimits, AClientThatReadsNothingIsNoLongerRead)
{
    const int port = serverStart();
    constexpr size_t kFrameSize = 256 * 1024;
    constexpr int kFrames = 400;  // 100 MiB
    SilentSender sender(port, "echo", kFrameSize, kFrames);
    const size_t sent = sender.sentOnceStalled(std::chrono::seconds(3), std::chrono::seconds(60));
    // 8 frames in flight, their results, and the socket buffers of both ends.
    EXPECT_LT(sent, 40u * 1024 * 1024) << "the server went on reading a client that takes no result";
}

// Frames of a client that has gone are dropped, not run, so that stopping
// the server does not wait for them.
TEST_F(ServerLimits, FramesOfAClientThatHasGoneAreDroppedAndStopIsPrompt)
{
    slowModelAdd("slow", 200);
    const int port = serverStart();
    {
        Client client(port);
        client.sendJson(streamOpen("slow"));
        for (int i = 0; i < 150; ++i) {  // 30 s of inference
            client.sendJson({{"i", i}});
        }
        ASSERT_TRUE(readableWithin(client, std::chrono::seconds(20)));
        EXPECT_EQ(client.receiveMsgpack(), (json{{"i", 0}}));
        client.close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto began = Clock::now();
    server().stop();
    EXPECT_TRUE(serverEnded(std::chrono::seconds(60)));
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(12)) << "stop waited for the frames of a client that left";
}

// Messages above their limit are answered with an error and the connection
// is closed, before the server reads (or holds) their payload.
TEST_F(ServerLimits, AMessageAboveItsLimitIsRefusedAndTheConnectionCloses)
{
    const kztest::ScopedEnv limit("KZ_SERVER_MAX_MESSAGE_BYTES", std::string("100000"));
    struct Case {
        const char* what;
        bool stream;
        size_t announced;
    };
    const Case cases[] = {
        {"a command above the command limit", false, 5u << 20},
        {"a command above the message limit", false, 100001},
        {"a stream input above the message limit", true, 100001},
    };
    const int port = serverStart();
    for (const Case& c : cases) {
        Client client(port);
        if (c.stream) {
            client.sendJson(streamOpen("echo"));
            client.sendJson({{"i", 0}});
        }
        client.sendRaw(Client::header(c.announced) + "{\"op\":");
        ASSERT_TRUE(readableWithin(client, std::chrono::seconds(20))) << c.what << ": no answer";
        json error = c.stream ? client.receiveMsgpack() : client.receiveJson();
        if (c.stream) {
            // The stream's error overtakes the result of the frame before it.
            ASSERT_TRUE(readableWithin(client, std::chrono::seconds(20))) << c.what;
            json other = client.receiveMsgpack();
            if (error == json{{"i", 0}}) {
                std::swap(error, other);
            }
            EXPECT_EQ(other, (json{{"i", 0}})) << c.what;
        }
        EXPECT_EQ(error.at("success"), false) << c.what;
        EXPECT_NE(error.at("msg").get<std::string>().find("exceeds the limit"), std::string::npos)
            << c.what << ": " << error;
        EXPECT_TRUE(closedWithin(client, std::chrono::seconds(20))) << c.what << ": the connection stayed open";
    }
    serverStop();
}

// A connection that does not send a whole request within the request limit
// is closed; one that does is served.
TEST_F(ServerLimits, AConnectionWithoutAWholeRequestInTimeIsClosed)
{
    const kztest::ScopedEnv limit("KZ_SERVER_REQUEST_TIMEOUT_S", std::string("1"));
    const std::string whole = versioned({{"op", "sleep"}}).dump();
    struct Case {
        const char* what;
        std::string sent;
        bool answered;
    };
    const Case cases[] = {
        {"nothing", "", false},
        {"part of a command", Client::header(whole.size()) + whole.substr(0, whole.size() - 1), false},
        {"a whole command, then nothing", Client::header(whole.size()) + whole, true},
    };
    const int port = serverStart();
    for (const Case& c : cases) {
        Client client(port);
        client.sendRaw(c.sent);
        if (c.answered) {
            EXPECT_EQ(client.receiveJson().at("success"), true) << c.what;
        }
        EXPECT_TRUE(closedWithin(client, std::chrono::seconds(20))) << c.what;
    }
    // A command that arrives whole in time is answered, also on a connection
    // that waited before.
    Client client(port);
    EXPECT_EQ(client.command(versioned({{"op", "sleep"}, {"sleep_time_ms", 1500}})).at("success"), true);
    EXPECT_EQ(client.command(versioned({{"op", "sleep"}})).at("success"), true);
    serverStop();
}

// Above the connection limit new connections are closed at once; once a
// connection ends, a new one is served again.
TEST_F(ServerLimits, ConnectionsAboveTheLimitAreRefused)
{
    const kztest::ScopedEnv limit("KZ_SERVER_MAX_CONNECTIONS", std::string("2"));
    const kztest::ScopedEnv per_peer("KZ_SERVER_MAX_CONNECTIONS_PER_PEER", std::string("2"));
    const int port = serverStart();
    auto first = std::make_unique<Client>(port);
    Client second(port);
    EXPECT_EQ(first->command(versioned({{"op", "sleep"}})).at("success"), true);
    EXPECT_EQ(second.command(versioned({{"op", "sleep"}})).at("success"), true);

    Client refused(port);
    EXPECT_TRUE(closedWithin(refused, std::chrono::seconds(20))) << "a third connection was served";

    first->sendEnd();
    EXPECT_TRUE(closedWithin(*first, std::chrono::seconds(20)));
    first.reset();
    // The connection thread ends just after it closed the connection.
    json answer;
    for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
        Client again(port);
        try {
            answer = again.command(versioned({{"op", "sleep"}}));
            break;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_EQ(answer.value("success", false), true) << "no connection was served after one ended";
    serverStop();
}

}  // namespace
