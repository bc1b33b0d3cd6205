// Both task servers keep the bytes of frames and results they hold within
// one budget for the whole server (KZ_SERVER_MAX_HELD_BYTES): many clients
// that send large frames and never read stop being read, while a client
// that reads its results is slowed, never failed, and gets them all in order.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/kz_server_descriptor_pool.h"
#include "Core/kz_task_server_http.h"
#include "tests/concurrency/kz_process_helpers.h"
#include "tests/server/server_test_support.h"
#include "tests/server/websocket_test_client.h"

namespace {

using kzsrv::json;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kBudget = 4ull << 20;
constexpr size_t kSilentFrame = 1 << 20;
constexpr size_t kReaderFrame = 256 << 10;
// Inputs are let in up to the budget; the results of those frames may add as
// much again while they wait for their clients.
constexpr uint64_t kHeldBound = 2 * kBudget + 2 * (kSilentFrame + 64);

// A stream of the echo model over one protocol.
class StreamClient {
public:
    virtual ~StreamClient() = default;
    virtual void frameSend(const std::string& payload) = 0;
    // The start of a frame announced as longer than what is sent.
    virtual void frameStartSend(uint32_t announced, const std::string& start) = 0;
    virtual json resultReceive() = 0;
    virtual int descriptor() = 0;
    // Ends the connection, also under a send blocked on another thread.
    void end() { ::shutdown(descriptor(), SHUT_RDWR); }
};

class TcpStream : public StreamClient {
public:
    explicit TcpStream(int port) : m_client(port)
    {
        m_client.sendJson(kzsrv::versioned({{"op", "stream"}, {"name", "echo"}}));
    }
    void frameSend(const std::string& payload) override { m_client.sendMessage(payload); }
    void frameStartSend(uint32_t announced, const std::string& start) override
    {
        m_client.sendRaw(kzsrv::Client::header(announced) + start);
    }
    json resultReceive() override { return m_client.receiveMsgpack(); }
    int descriptor() override { return m_client.socket().native_handle(); }

private:
    kzsrv::Client m_client;
};

class WebSocketStream : public StreamClient {
public:
    explicit WebSocketStream(int port) : m_client(port)
    {
        if (m_client.configure("echo").at("success") != true) {
            throw std::runtime_error("the stream was not configured");
        }
    }
    void frameSend(const std::string& payload) override { m_client.sendBinary(payload); }
    void frameStartSend(uint32_t announced, const std::string& start) override
    {
        m_client.sendBinaryStart(announced, start);
    }
    json resultReceive() override { return m_client.receiveMsgpack(); }
    int descriptor() override { return m_client.socket().native_handle(); }

private:
    kzsrv::WebSocketClient m_client;
};

// Sends large frames on a thread of its own and reads nothing, until the
// server gives it up or the object goes.
class SilentSender {
public:
    explicit SilentSender(std::unique_ptr<StreamClient> stream) : m_stream(std::move(stream))
    {
        m_thread = std::thread([this] {
            const std::string frame = json(std::string(kSilentFrame, 's')).dump();
            try {
                for (int i = 0; i < 64; ++i) {
                    m_stream->frameSend(frame);
                }
            } catch (const std::exception&) {
                // Given up by the server, or ended by the test.
            }
        });
    }
    ~SilentSender()
    {
        m_stream->end();
        m_thread.join();
    }

private:
    std::unique_ptr<StreamClient> m_stream;
    std::thread m_thread;
};

// Every client here is of one address, which may take the whole budget: the
// cases are about the budget of the whole server.
class ServerMemory : public kzsrv::ServerTest {
protected:
    ServerMemory()
        : m_budget("KZ_SERVER_MAX_HELD_BYTES", std::to_string(kBudget)),
          m_share("KZ_SERVER_MAX_HELD_BYTES_PER_PEER", std::to_string(kBudget))
    {
    }

    template <typename Server, typename Stream>
    void expectBoundedAndServed()
    {
        kzsrv::RunningServer<Server> running(zooDir());
        Server& server = running.server();
        {
            const kzsrv::HeldPeak held([&server] { return server.bytesHeld(); });
            std::vector<std::unique_ptr<SilentSender>> silent;
            for (int i = 0; i < 8; ++i) {
                silent.push_back(std::make_unique<SilentSender>(std::make_unique<Stream>(running.port())));
            }
            // The budget is taken up before the reader comes.
            const auto filled = Clock::now() + std::chrono::seconds(20);
            while (held.peak() < kBudget / 2 && Clock::now() < filled) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }

            // The reader waits behind the silent clients, which hold the
            // budget until they leave (or the write time-out gives them up).
            Stream reader_stream(running.port());
            constexpr int frames = 20;
            auto sent = std::async(std::launch::async, [&reader_stream] {
                for (int i = 0; i < frames; ++i) {
                    reader_stream.frameSend(json{{"i", i}, {"pad", std::string(kReaderFrame, 'r')}}.dump());
                }
            });
            auto results = std::async(std::launch::async, [&reader_stream] {
                std::vector<json> received;
                for (int i = 0; i < frames; ++i) {
                    received.push_back(reader_stream.resultReceive());
                }
                return received;
            });
            std::this_thread::sleep_for(std::chrono::seconds(2));
            EXPECT_LE(held.peak(), kHeldBound) << "peak bytes held with the silent clients";
            silent.clear();
            if (results.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
                reader_stream.end();  // lets both tasks end
                ADD_FAILURE() << "the reading client did not get its results";
            } else {
                sent.get();
                const std::vector<json> received = results.get();
                for (int i = 0; i < frames; ++i) {
                    EXPECT_EQ(received[i].at("i"), i);
                }
            }
            EXPECT_LE(held.peak(), kHeldBound) << "peak bytes held";
            EXPECT_GE(held.peak(), kBudget / 2) << "the silent clients never filled the budget";
        }
        // Every share goes back once the clients have gone.
        const auto limit = Clock::now() + std::chrono::seconds(30);
        while (server.bytesHeld() > 0 && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(server.bytesHeld(), 0u);
    }

    // A client that announces a frame far larger than the budget and sends a
    // little of it holds only what arrived: another client is served.
    template <typename Server, typename Stream>
    void expectALengthThatLiesToHoldOnlyWhatArrived()
    {
        kzsrv::RunningServer<Server> running(zooDir());
        Server& server = running.server();
        constexpr size_t arrived = 128 << 10;
        Stream liar(running.port());
        liar.frameStartSend(200u << 20, std::string(arrived, 'x'));
        const auto taken = Clock::now() + std::chrono::seconds(20);
        while (server.bytesHeld() < arrived && Clock::now() < taken) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GE(server.bytesHeld(), arrived);

        Stream reader(running.port());
        for (int i = 0; i < 5; ++i) {
            reader.frameSend(json{{"i", i}}.dump());
        }
        for (int i = 0; i < 5; ++i) {
            // A result that never comes would hold the receive for ever:
            // ending the connections lets it go.
            auto result = std::async(std::launch::async, [&reader] { return reader.resultReceive(); });
            if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                reader.end();
                liar.end();
                ADD_FAILURE() << "result " << i << " did not come";
                return;
            }
            EXPECT_EQ(result.get().at("i"), i);
        }
        EXPECT_LE(server.bytesHeld(), 4 * arrived) << "the liar holds more than what arrived";
        liar.end();
        // An open stream keeps its configuration's charge: it goes with the
        // reader's stream.
        reader.end();
        const auto limit = Clock::now() + std::chrono::seconds(30);
        while (server.bytesHeld() > 0 && Clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(server.bytesHeld(), 0u);
    }

    // Stopping the server ends the streams that wait for room in the budget:
    // it does not wait for their clients.
    template <typename Server, typename Stream>
    void expectAStopToEndStreamsWaitingForRoom()
    {
        auto running = std::make_unique<kzsrv::RunningServer<Server>>(zooDir());
        std::vector<std::unique_ptr<SilentSender>> silent;
        for (int i = 0; i < 8; ++i) {
            silent.push_back(std::make_unique<SilentSender>(std::make_unique<Stream>(running->port())));
        }
        // Full: the next piece of a frame no longer fits (a stream's next
        // take may be larger than the room left, so the held bytes can stop
        // just short of the limit), and the silent clients keep sending.
        const uint64_t full = kBudget - kSilentFrame;
        const auto filled = Clock::now() + std::chrono::seconds(20);
        while (running->server().bytesHeld() < full && Clock::now() < filled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_GE(running->server().bytesHeld(), full) << "the silent clients never filled the budget";
        auto stopped = std::async(std::launch::async, [&running] { running.reset(); });
        const bool in_time = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        EXPECT_TRUE(in_time) << "the server did not stop with streams waiting for room";
        silent.clear();  // lets a server that did not stop go on
        stopped.wait();
    }

    // A child forked while silent clients hold the budget starts a server of
    // its own with an empty budget and descriptors of its own, and serves: the
    // parent's held bytes and connections belong to threads the child does
    // not have. The child's answer: 0, or what it found wrong.
    template <typename Server, typename Stream>
    void expectAForkedChildToServeWithABudgetOfItsOwn()
    {
        kzsrv::RunningServer<Server> running(zooDir());
        std::vector<std::unique_ptr<SilentSender>> silent;
        for (int i = 0; i < 8; ++i) {
            silent.push_back(std::make_unique<SilentSender>(std::make_unique<Stream>(running.port())));
        }
        // Most of the budget is enough: the child must see none of it.
        const uint64_t most = kBudget / 2;
        const auto filled = Clock::now() + std::chrono::seconds(20);
        while (running.server().bytesHeld() < most && Clock::now() < filled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GE(running.server().bytesHeld(), most) << "the silent clients never took most of the budget";
        ASSERT_GT(KZ::ServerDescriptorPool::processShared()->held(), 0u);

        kztest::ChildProcess child([this] {
            kzsrv::RunningServer<Server> own(zooDir());
            if (own.server().bytesHeld() != 0) {
                return 1;
            }
            if (KZ::ServerDescriptorPool::processShared()->held() != 0) {
                return 2;
            }
            Stream reader(own.port());
            reader.frameSend(json{{"i", 7}, {"pad", std::string(kSilentFrame, 'c')}}.dump());
            if (reader.resultReceive().at("i") != 7) {
                return 3;
            }
            return 0;
        });
        // A child that waits for the parent's budget to come back never ends.
        const int status = child.waitFor(120000);
        EXPECT_EQ(status, 0) << "1: the child's budget held its parent's bytes; 2: its descriptor pool held its "
                                "parent's connections; 3: a wrong result; 100: it raised; "
                             << kztest::ChildProcess::timedOut << ": its frame waited for good";
        silent.clear();
    }

private:
    kztest::ScopedEnv m_budget;
    kztest::ScopedEnv m_share;
};

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadsInForkedChildren = false;  // the thread sanitizer refuses them
#elif defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator does not hold its region locks across a
// fork: a child forked while the parent's server threads allocate can find
// one held for good and hang in its first thread's start.
constexpr bool kThreadsInForkedChildren = false;
#else
constexpr bool kThreadsInForkedChildren = true;
#endif

TEST_F(ServerMemory, AChildForkedWhileTcpStreamsHoldTheBudgetServesWithABudgetOfItsOwn)
{
    if (!kThreadsInForkedChildren) {
        GTEST_SKIP() << "the thread sanitizer refuses new threads in a child forked from a threaded process";
    }
    expectAForkedChildToServeWithABudgetOfItsOwn<KZ::CoreTaskServerAsio, TcpStream>();
}

TEST_F(ServerMemory, AChildForkedWhileWebSocketStreamsHoldTheBudgetServesWithABudgetOfItsOwn)
{
    if (!kThreadsInForkedChildren) {
        GTEST_SKIP() << "the thread sanitizer refuses new threads in a child forked from a threaded process";
    }
    expectAForkedChildToServeWithABudgetOfItsOwn<KZ::CoreTaskServerHttp, WebSocketStream>();
}

TEST_F(ServerMemory, TcpStreamsStayWithinTheBudgetAndAReadingClientIsServed)
{
    expectBoundedAndServed<KZ::CoreTaskServerAsio, TcpStream>();
}

TEST_F(ServerMemory, WebSocketStreamsStayWithinTheBudgetAndAReadingClientIsServed)
{
    expectBoundedAndServed<KZ::CoreTaskServerHttp, WebSocketStream>();
}

TEST_F(ServerMemory, ATcpFrameLengthThatLiesHoldsOnlyWhatArrived)
{
    expectALengthThatLiesToHoldOnlyWhatArrived<KZ::CoreTaskServerAsio, TcpStream>();
}

TEST_F(ServerMemory, AWebSocketFrameLengthThatLiesHoldsOnlyWhatArrived)
{
    expectALengthThatLiesToHoldOnlyWhatArrived<KZ::CoreTaskServerHttp, WebSocketStream>();
}

TEST_F(ServerMemory, AStopEndsTcpStreamsWaitingForRoom)
{
    expectAStopToEndStreamsWaitingForRoom<KZ::CoreTaskServerAsio, TcpStream>();
}

TEST_F(ServerMemory, AStopEndsWebSocketStreamsWaitingForRoom)
{
    expectAStopToEndStreamsWaitingForRoom<KZ::CoreTaskServerHttp, WebSocketStream>();
}

}  // namespace
