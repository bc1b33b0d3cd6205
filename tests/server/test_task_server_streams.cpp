// Inference streams over the TCP task server on the DUMMY device, which
// echoes every frame's JSON text as its result.

#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/server_test_support.h"

namespace {

using kzsrv::Client;
using kzsrv::json;
using kzsrv::versioned;

class ServerStreams : public kzsrv::ServerTest {};

json streamOpen(const std::string& model, const json& config = json())
{
    json request = versioned({{"op", "stream"}, {"name", model}});
    if (!config.is_null()) {
        request["config"] = config;
    }
    return request;
}

// Sends count frames {"client": id, "i": n} and then the end marker on its
// own thread, while the caller reads; returns the results read.
std::vector<json> streamRun(Client& client, int id, int count)
{
    std::thread sender([&] {
        try {
            for (int i = 0; i < count; ++i) {
                client.sendJson({{"client", id}, {"i", i}});
            }
            client.sendEnd();
        } catch (const std::exception&) {
            // The reading side reports what went wrong.
        }
    });
    std::vector<json> results;
    std::exception_ptr failure;
    try {
        for (int i = 0; i < count; ++i) {
            results.push_back(client.receiveMsgpack());
        }
    } catch (...) {
        failure = std::current_exception();
        client.close();  // lets a blocked sender fail
    }
    sender.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return results;
}

TEST_F(ServerStreams, ResultsComeBackInFrameOrderAndTheEndMarkerCloses)
{
    Client client(serverStart());
    client.sendJson(streamOpen("echo"));
    const std::vector<json> results = streamRun(client, 0, 300);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(results[i], (json{{"client", 0}, {"i", i}})) << i;
    }
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServerStreams, AnUnknownModelGetsOneErrorThenTheFramesAreDrained)
{
    Client client(serverStart());
    client.sendJson(streamOpen("absent"));
    const json error = client.receiveMsgpack();
    EXPECT_EQ(error.at("success"), false);
    EXPECT_EQ(error.at("VERSION"), 4);
    EXPECT_NE(error.at("msg").get<std::string>().find("absent"), std::string::npos) << error;
    for (int i = 0; i < 5; ++i) {
        client.sendJson({{"i", i}});
    }
    client.sendEnd();
    EXPECT_TRUE(client.closedByServer()) << "a frame got a result, or the connection stayed open";
}

TEST_F(ServerStreams, ACutFrameEndsTheStreamWithOneErrorResult)
{
    Client client(serverStart());
    client.sendJson(streamOpen("echo"));
    client.sendJson({{"i", 0}});
    client.sendRaw(Client::header(100) + "{\"i\":");
    client.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ(client.receiveMsgpack(), (json{{"i", 0}}));
    EXPECT_EQ(client.receiveMsgpack().at("success"), false);
    EXPECT_TRUE(client.closedByServer());
}

// Shuts a client's connection down when the test has not finished in time,
// so that a frame the server lost fails the test instead of leaving it waiting.
class ShutAfterPatience {
public:
    explicit ShutAfterPatience(int descriptor)
        : m_thread([this, descriptor] {
              if (m_done.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                  ::shutdown(descriptor, SHUT_RDWR);
              }
          })
    {
    }
    ~ShutAfterPatience()
    {
        m_done.set_value();
        m_thread.join();
    }
    ShutAfterPatience(const ShutAfterPatience&) = delete;
    ShutAfterPatience& operator=(const ShutAfterPatience&) = delete;

private:
    std::promise<void> m_done;
    std::thread m_thread;
};

// The server reads ahead of the message it parses: a command, the frames
// and the end marker that reach it in one segment are all taken in order,
// across the hand-over from the command loop to the stream, and to the drain
// after a refused stream.
TEST_F(ServerStreams, ACommandAndItsFramesInOneSegmentAreAllServed)
{
    const int port = serverStart();
    for (const bool known : {true, false}) {
        Client client(port);
        const ShutAfterPatience watchdog(client.socket().native_handle());
        const std::string request = streamOpen(known ? "echo" : "absent").dump();
        std::string segment = Client::header(request.size()) + request;
        for (int i = 0; i < 20; ++i) {
            const std::string frame = json{{"i", i}}.dump();
            segment += Client::header(frame.size()) + frame;
        }
        segment += Client::header(0);
        client.sendRaw(segment);
        if (known) {
            for (int i = 0; i < 20; ++i) {
                ASSERT_EQ(client.receiveMsgpack(), (json{{"i", i}})) << i;
            }
        } else {
            EXPECT_EQ(client.receiveMsgpack().at("success"), false);
        }
        EXPECT_TRUE(client.closedByServer()) << "known model " << known;
    }
}

TEST_F(ServerStreams, StopEndsAnOpenStreamAfterItsFramesGotResults)
{
    Client client(serverStart());
    client.sendJson(streamOpen("echo"));
    for (int i = 0; i < 3; ++i) {
        client.sendJson({{"i", i}});
    }
    EXPECT_EQ(client.receiveMsgpack(), (json{{"i", 0}}));  // the stream is open
    server().stop();
    ASSERT_TRUE(serverEnded()) << "an open stream held the end of the run";
    running().get();
    EXPECT_EQ(client.receiveMsgpack(), (json{{"i", 1}}));
    EXPECT_EQ(client.receiveMsgpack(), (json{{"i", 2}}));
    EXPECT_TRUE(client.closedByServer());
}

// An error that quotes bytes of the frame which are not UTF-8 still reaches
// the client as text it can decode, with the bad bytes replaced.
TEST_F(ServerStreams, AnErrorQuotingBytesThatAreNotUtf8ArrivesAsValidText)
{
    Client client(serverStart());
    client.sendJson(streamOpen("echo"));
    client.sendMessage("\"caf\xe9 \xff\xfe\"");
    client.sendJson({{"i", 1}});
    client.sendEnd();
    const json error = client.receiveMsgpack();
    ASSERT_EQ(error.at("success"), false) << error.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string text = error.at("msg").get<std::string>();
    EXPECT_NO_THROW(json(text).dump()) << "the message is not valid UTF-8";
    EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos) << "the bad bytes were dropped, not replaced";
    EXPECT_EQ(client.receiveMsgpack(), (json{{"i", 1}}));
}

TEST_F(ServerStreams, ScriptOverridesMustStayInsideTheModelDirectory)
{
    const auto model_dir = zooDir() / "scripted";
    kzzoo::writeFile(model_dir / "scripted.json", kzsrv::dummyModel().dump());
    kzzoo::writeFile(model_dir / "post.py", "# inside\n");
    kzzoo::writeFile(zooDir() / "x.py", "# beside the model directory\n");
    kzzoo::writeFile(base() / "outside" / "abs.py", "# elsewhere\n");
    kzsrv::fs::create_symlink(base() / "outside" / "abs.py", model_dir / "link.py");
    const int port = serverStart();

    const auto script = [](const std::string& file) { return json{{"POST_PROCESS", {{{"PythonFile", file}}}}}; };
    for (const std::string& refused : {std::string("../x.py"), (base() / "outside" / "abs.py").string(),
                                       std::string("link.py"), std::string("absent.py")}) {
        Client client(port);
        client.sendJson(streamOpen("scripted", script(refused)));
        const json error = client.receiveMsgpack();
        EXPECT_EQ(error.at("success"), false) << refused;
        EXPECT_NE(error.at("msg").get<std::string>().find("PythonFile"), std::string::npos) << error;
        client.sendEnd();
        EXPECT_TRUE(client.closedByServer()) << refused;
    }
    Client accepted(port);
    accepted.sendJson(streamOpen("scripted", script("post.py")));
    EXPECT_EQ(streamRun(accepted, 1, 2).back(), (json{{"client", 1}, {"i", 1}}));
}

TEST_F(ServerStreams, ACloudAddressOfAnotherServiceIsRefused)
{
    Client client(serverStart());
    client.sendJson(streamOpen("org/zoo/model", {{"CloudURL", "http://127.0.0.1:9"}}));
    EXPECT_EQ(client.receiveMsgpack().at("success"), false);
    client.sendEnd();
    EXPECT_TRUE(client.closedByServer());
}

// Many clients at once: nothing lost, each client's results in its order.
TEST_F(ServerStreams, EightClientsOfTenThousandFramesEach)
{
    const int port = serverStart();
    constexpr int kClients = 8;
    constexpr int kFrames = 10000;
    std::vector<std::thread> clients;
    std::vector<int> in_order(kClients, 0);
    for (int id = 0; id < kClients; ++id) {
        clients.emplace_back([&, id] {
            try {
                Client client(port);
                client.sendJson(streamOpen("echo"));
                const std::vector<json> results = streamRun(client, id, kFrames);
                int good = 0;
                while (good < kFrames && results[good] == json{{"client", id}, {"i", good}}) {
                    ++good;
                }
                in_order[id] = good;
            } catch (const std::exception& error) {
                ADD_FAILURE() << "client " << id << ": " << error.what();
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    for (int id = 0; id < kClients; ++id) {
        EXPECT_EQ(in_order[id], kFrames) << "client " << id;
    }
}

}  // namespace
