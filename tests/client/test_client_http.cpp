// The HTTP/WebSocket client against the task server program serving "http"
// (DUMMY models that echo each frame's JSON text), and against a "/v1/stream"
// peer in Python (stream_standin.py) that shows what the client sends.

#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/kz_client_functions.h"
#include "client/kz_client_http.h"
#include "tests/client/client_test_support.h"
#include "tests/support/kz_connection_sockets.h"
#include "tests/support/kz_helper_process.h"

namespace {

using kzclient::expectKZException;
using kzclient::Collected;
using kzclient::expectEchoedInOrder;
using kzclient::frameOf;
using kzclient::json;
using kzclient::ZooServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Goes through the factory rather than naming a client class; the first test below checks that a
// ZooServer address yields a KZ::ClientHttp. Tests that need a limit shorter than 10000 ms for
// connecting and configuring construct KZ::ClientHttp themselves.
std::shared_ptr<KZ::Client> connect(const std::string& address, uint64_t inference_timeout_ms = 30000)
{
    return KZ::Client::create(address, 10000, inference_timeout_ms);
}

// Each pair is a model's name in the zoo and its JSON document. Without arguments the zoo holds a
// single model, "echo".
ZooServer httpServer(const std::vector<std::pair<std::string, json>>& models = {{"echo", kzclient::dummyModel()}})
{
    return ZooServer(models, "http");
}

// The "/v1/stream" peer in Python with the lines it prints.
class StreamStandIn {
public:
    // Blocks until the Python process prints its first line, which is the port it listens on. An
    // empty line is taken as a failed start; the throw still destroys m_process, because that
    // member is already constructed.
    explicit StreamStandIn(const std::string& scenario)
        : m_process(std::vector<std::string>{"/usr/bin/python3", KZ_STREAM_STANDIN, scenario})
    {
        m_port = m_process.readLine();
        if (m_port.empty()) {
            throw std::runtime_error("the stream stand-in did not start");
        }
    }
    std::string address() const { return "http://127.0.0.1:" + m_port; }
    // Takes the next unread line, so a test has to consume the lines in the order the peer printed
    // them: the configuration first, then one line per frame. A line that is not JSON makes parse
    // throw, which fails the test.
    json nextLine() { return json::parse(m_process.readLine()); }

private:
    kztest::HelperProcess m_process;
    std::string m_port;
};

TEST(ClientHttpControl, EachControlRequestOnTheRealServer)
{
    ZooServer server = httpServer();
    const auto client = connect(server.address());
    // The calls below go through the base class, so this makes sure that it is the HTTP client
    // being tested.
    ASSERT_NE(dynamic_cast<KZ::ClientHttp*>(client.get()), nullptr);

    EXPECT_TRUE(client->systemInfo().is_object());
    EXPECT_TRUE(client->traceManage({{"config_get", true}}).contains("config_get"));
    EXPECT_TRUE(client->modelZooManage({{"rescan", true}}).is_null());
    // The second argument chooses how a failure is reported: with true ping returns false, with
    // false it raises. The closed-port test below shows both.
    EXPECT_TRUE(client->ping(0.0, false));
    EXPECT_TRUE(client->ping(1.5, true));

    // The list is replaced, not appended to.
    std::vector<KZ::ModelInfo> list(2);
    // Two entries beforehand tell the outcomes apart: appending would leave three entries and an
    // untouched list two, while replacing leaves the one model of the zoo.
    list[0].name = "stale";
    client->modelzooListGet(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "echo");
    EXPECT_EQ(list[0].extended_params.documentGet().at("Checksum"), "c1");
    EXPECT_EQ(list[0].extended_params.documentGet().at("DEVICE")[0].at("DeviceType"), "DUMMY");
}

TEST(ClientHttpControl, ErrorStatusesAndUnreachableServersRaiseWithThePath)
{
    ZooServer server = httpServer();
    const auto client = connect(server.address());
    // The raised text joins the request path, the server address, the HTTP status and the start of
    // the JSON body, so a caller sees the server's own message as well.
    const std::string text = expectKZException([&] { client->labelDictionary("missing"); }, KZ::ERR_OPERATION_FAILED);
    EXPECT_THAT(text, HasSubstr("Error sending HTTP request '/v1/label_dictionary/missing' to " + server.address() +
                                ": Internal Server Error(500) {"));
    EXPECT_THAT(text, HasSubstr("\"success\":false"));

    const std::string closed = "http://127.0.0.1:" + std::to_string(kzclient::closedPort());
    // Creating the client does not raise although nothing answers at this address; the failure
    // first shows at a request.
    const auto unreachable = connect(closed);
    EXPECT_FALSE(unreachable->ping(0, true));
    // The sleep time appears in the path with six decimals, so 0 becomes "0.000000".
    EXPECT_THAT(expectKZException([&] { unreachable->ping(0, false); }, KZ::ERR_OPERATION_FAILED),
                HasSubstr("Error sending HTTP request '/v1/sleep/0.000000' to " + closed + ": Connection"));
    EXPECT_THAT(expectKZException([&] { unreachable->systemInfo(); }, KZ::ERR_OPERATION_FAILED),
                HasSubstr("Error sending HTTP request '/v1/system_info' to " + closed + ": "));
    // Device control is no HTTP request at all: the closed port does not matter.
    EXPECT_EQ(unreachable->devCtrl({{"req_type", "info"}}), (json{{"result", "not implemented"}}));
}

// Answers one HTTP request (no body) with a JSON body, keeping the connection.
void httpAnswer(asio::ip::tcp::socket& socket, const std::string& body)
{
    // The buffer is local, so bytes read beyond the blank line are lost. That does no harm here,
    // since the client waits for each answer before its next request and these requests have no
    // body.
    asio::streambuf request;
    asio::read_until(socket, request, "\r\n\r\n");
    // The connection stays open after the answer, so the client can find the end of the body only
    // through Content-Length.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
    asio::write(socket, asio::buffer(answer));
}

// Servers close connections that sit idle too long: the next request opens a new one.
TEST(ClientHttpControl, AKeptAliveConnectionTheServerClosedIsReopened)
{
    // Tells the test thread when the first connection is closed. Without the wait the second
    // request could be sent before the close, and the test would not reliably exercise the idle
    // case.
    std::promise<void> closed;
    std::future<void> closed_seen = closed.get_future();
    std::atomic<int> connections{0};
    // The index numbers the connections from 0 and is sent back as the JSON body, so each answer
    // shows which connection served it.
    kzclient::StandInPeer peer([&](asio::ip::tcp::socket& socket, int index) {
        ++connections;
        httpAnswer(socket, std::to_string(index));
        if (index == 0) {
            socket.shutdown(asio::ip::tcp::socket::shutdown_both);
            socket.close();
            closed.set_value();
            return;
        }
        // The loop has no exit of its own: once the client hangs up, read_until throws and so ends
        // the serving function.
        for (;;) {
            httpAnswer(socket, std::to_string(index));
        }
    });
    KZ::ClientHttp client(KZ::ServerAddress::fromHostname("http://" + peer.address()), 5000, 1000);
    EXPECT_EQ(client.systemInfo(), json(0));
    closed_seen.wait();
    EXPECT_EQ(client.systemInfo(), json(1));
    EXPECT_EQ(client.systemInfo(), json(1)) << "the new connection is kept";
    // One connection for the first request and one for the reopening. A third would mean that the
    // last request did not reuse the second connection.
    EXPECT_EQ(connections.load(), 2);
}

TEST(ClientHttpControl, LabelNamesTravelAsOneSegment)
{
    json document = kzclient::dummyModel();
    document["POST_PROCESS"][0]["LabelsPath"] = "labels.json";
    // Each special character would change the URL if sent as it is: "%41" would decode to "A", "?"
    // would begin a query and "#" a fragment, and a space would end the path in the request line.
    const std::string name = "my model %41?#";
    const json dictionary = {{"0", "cat"}, {"1", "dog"}};
    ZooServer server = httpServer({{name, document}, {"echo", kzclient::dummyModel()}});
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the client asks for the dictionary.
    std::ofstream(server.zoo() / name / "labels.json") << dictionary.dump();
    const auto client = connect(server.address());
    EXPECT_EQ(client->labelDictionary(name), dictionary);
    // "x/echo" is one name, not the model "echo" below a route "x".
    EXPECT_THAT(expectKZException([&] { client->labelDictionary("x/echo"); }, KZ::ERR_OPERATION_FAILED),
                HasSubstr("'/v1/label_dictionary/x%2Fecho'"));
}

TEST(ClientHttpControl, ShutdownStopsTheServer)
{
    ZooServer server = httpServer();
    const auto client = connect(server.address());
    client->shutdown();
    // The server may still answer for a moment after shutdown returns, so the test polls until a
    // ping fails, for at most 20 seconds.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (client->ping(0, true) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(20ms);
    }
    // A new client is used so that the result does not depend on the state of the old client's
    // connection.
    EXPECT_FALSE(connect(server.address())->ping(0, true));
}

// The body length a request's head announces (0 without one).
size_t contentLength(const std::string& head)
{
    // Header names are case-insensitive, so the search runs on a lower-case copy. The copy has the
    // same length, so an offset found in it is valid in head too.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The leading line break keeps the search from matching the tail of a longer header name such
    // as "X-Content-Length:". The pattern is 17 characters long, hence the 17 below; stoul skips
    // the space before the number and stops at the first non-digit.
    const size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
}

// An HTTP peer that answers each request on a kept-alive connection by its
// path, once the whole request (its body too) has arrived: a status line and
// body, or "" to drop the connection unanswered.
kzclient::StandInPeer::serve_t httpAnswers(std::function<std::string(const std::string& path)> answer)
{
    // The answer function is captured by value because the returned lambda runs after httpAnswers
    // has returned.
    return [answer](asio::ip::tcp::socket& socket, int) {
        // Lives as long as the connection: one read may bring the end of one request and the start
        // of the next, and the surplus stays here for the next round.
        std::string buffer;
        // Appends whatever has arrived, at most 1024 bytes. When the client closes the connection
        // read_some throws, which ends the loop below.
        const auto receive = [&socket, &buffer] {
            char chunk[1024];
            buffer.append(chunk, socket.read_some(asio::buffer(chunk)));
        };
        for (;;) {
            size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                receive();
            }
            const std::string request = buffer.substr(0, end);
            // The head without its blank line, the 4 bytes of that blank line, then the body: a
            // 100-byte head announcing 20 bytes gives 124.
            const size_t whole = end + 4 + contentLength(request);
            while (buffer.size() < whole) {
                receive();
            }
            buffer.erase(0, whole);
            // The path lies between the first two spaces of the request line. In "POST
            // /v1/shutdown HTTP/1.1" the spaces are at 4 and 17, so the path starts at 5 and is 12
            // characters long.
            const size_t path_begin = request.find(' ') + 1;
            const std::string reply = answer(request.substr(path_begin, request.find(' ', path_begin) - path_begin));
            if (reply.empty()) {
                // Shut down, not closed: the peer object still reads the descriptor.
                socket.shutdown(asio::ip::tcp::socket::shutdown_both);
                return;
            }
            asio::write(socket, asio::buffer(reply));
        }
    };
}

std::string httpReply(const std::string& status, const std::string& body)
{
    // No Connection header is needed, since HTTP/1.1 keeps a connection open by default.
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ClientHttpControl, ShutdownIgnoresOnlyADroppedConnection)
{
    const std::string ok = httpReply("200 OK", "null");
    const std::string refused = httpReply("500 Internal Server Error", R"({"success":false,"msg":"prohibited"})");
    // A shutdown sends a sleep request first and the shutdown request after it. A connection
    // dropped at the second step counts as success, because a stopping server may not get to
    // answer. An error status there, or a failure of the sleep request, is raised.
    const struct {
        std::string sleep_reply;
        std::string shutdown_reply;
        std::string error;  // empty: shutdown returns
    } cases[] = {
        {ok, "", ""},
        {ok, ok, ""},
        {ok, refused, "'/v1/shutdown' to http://127.0.0.1:PORT: Internal Server Error(500) {\"success\":false"},
        {"", ok, "Error sending HTTP request '/v1/sleep/0' to http://127.0.0.1:PORT: "},
    };
    for (const auto& c : cases) {
        // The lambda refers to the current case, so the peer is created anew in each round and
        // ends before the loop moves on.
        kzclient::StandInPeer peer(httpAnswers(
            [&](const std::string& path) { return path == "/v1/shutdown" ? c.shutdown_reply : c.sleep_reply; }));
        const std::string address = "http://" + peer.address();
        const auto client = connect(address);
        std::string error = c.error;
        // The peer's port is known only once it runs, so it is put into the expected text here. An
        // empty text has no "PORT" and stays empty.
        const size_t at = error.find("PORT");
        if (at != std::string::npos) {
            error.replace(at, 4, std::to_string(peer.port()));
        }
        if (error.empty()) {
            EXPECT_NO_THROW(client->shutdown());
        } else {
            EXPECT_THAT(expectKZException([&] { client->shutdown(); }, KZ::ERR_OPERATION_FAILED), HasSubstr(error));
        }
    }
}

// A request's header and body, and frames sent back to back, are small
// writes that Nagle's algorithm would hold behind the server's delayed ack.
TEST(ClientHttpControl, TheControlAndStreamConnectionsSendWithoutDelay)
{
    ZooServer server = httpServer();
    const auto client = connect(server.address());
    EXPECT_TRUE(client->systemInfo().is_object());  // the kept-alive control connection
    client->openStream("echo", 8, json());
    const auto sockets = kztest::connectionSockets(0, static_cast<uint16_t>(server.port()));
    // One socket belongs to the control connection, kept open after systemInfo, and the other to
    // the stream. Checking the count first keeps the loop from passing over an empty list.
    ASSERT_EQ(sockets.size(), 2u);
    for (const int fd : sockets) {
        EXPECT_TRUE(kztest::noDelay(fd)) << fd;
    }
}

// A POST may change the server's state: once it may have reached the server
// whole (written, then the connection dropped without an answer) it is not
// sent again, on a fresh connection or a kept-alive one. A dropped shutdown
// counts as done; the others raise.
TEST(ClientHttpControl, AStateChangingRequestTheServerMayHaveTakenIsNotSentAgain)
{
    // Each entry pairs a call with the path whose requests are counted, and says whether the lost
    // answer must surface as an exception.
    const struct {
        const char* path;
        std::function<void(KZ::Client&)> call;
        bool raises;
    } requests[] = {
        {"/v1/trace_manage", [](KZ::Client& client) { client.traceManage({{"config_get", true}}); }, true},
        {"/v1/zoo_manage", [](KZ::Client& client) { client.modelZooManage({{"rescan", true}}); }, true},
        {"/v1/shutdown", [](KZ::Client& client) { client.shutdown(); }, false},
    };
    const std::string ok = httpReply("200 OK", "null");
    for (const auto& request : requests) {
        // The kept-alive round matters because a drop there looks like a server closing an idle
        // connection, the case in which systemInfo is sent again on a new connection.
        for (const bool kept_alive : {false, true}) {
            std::atomic<int> received{0};
            kzclient::StandInPeer peer(httpAnswers([&](const std::string& path) {
                if (path == request.path) {
                    // Counted only after httpAnswers has read the whole request, so the value is
                    // the number of times the server could have acted on it.
                    ++received;
                    return std::string();  // read whole, never answered
                }
                return ok;
            }));
            const auto client = connect("http://" + peer.address());
            if (kept_alive) {
                // Opens the connection that the tested call then finds already in use. The body
                // "null" parses to a null json value.
                EXPECT_EQ(client->systemInfo(), json());
            }
            if (request.raises) {
                EXPECT_THAT(expectKZException([&] { request.call(*client); }, KZ::ERR_OPERATION_FAILED),
                            HasSubstr("Error sending HTTP request '" + std::string(request.path) + "'"));
            } else {
                EXPECT_NO_THROW(request.call(*client));
            }
            EXPECT_EQ(received.load(), 1) << request.path << (kept_alive ? " on a kept-alive connection" : "");
        }
    }
}

TEST(ClientHttpStream, ResultsComeBackInOrderWithTheirInfos)
{
    json two_inputs = kzclient::dummyModel();
    // A second preprocessing entry gives the model a second input, so each frame for it consists
    // of two parts.
    two_inputs["PRE_PROCESS"].push_back({{"InputType", "Tensor"}});
    ZooServer server = httpServer({{"echo", kzclient::dummyModel()}, {"pair", two_inputs}});
    const auto client = connect(server.address());
    Collected collected;
    client->openStream("echo", 8, json());
    client->resultObserve(collected.observer());
    expectEchoedInOrder(*client, collected, 300);
    // A new stream replaces the old one; two inputs make one frame.
    client->resultObserve(nullptr);
    client->openStream("pair", 0, json());
    json result;
    // The observer had to be removed first, since predict refuses to run while one is installed.
    // With two inputs the echo is an array with one element per input; with one input it is the
    // bare value.
    client->predict({frameOf({{"a", 1}}), frameOf({{"b", 2}})}, result);
    EXPECT_EQ(result, json::array({{{"a", 1}}, {{"b", 2}}}));
}

TEST(ClientHttpStream, TheNinthFrameWaitsForAResultAtDepthEight)
{
    ZooServer server = httpServer({{"slow", kzclient::dummyModel({{"SimulateTime_ms", 300}})}});
    const auto client = connect(server.address());
    Collected collected;
    client->openStream("slow", 8, json());
    client->resultObserve(collected.observer());
    for (int i = 0; i < 8; ++i) {
        client->dataSend({frameOf(i)}, "");
    }
    // Eight frames are outstanding at this point, so the call returns only after a result has made
    // room. That is why at least one result must have been collected right afterwards.
    client->dataSend({frameOf(8)}, "");
    EXPECT_GE(collected.size(), 1u);
    EXPECT_LE(client->outstandingResultsCountGet(), 8);
    // Waits for the outstanding results, so all nine are there for the check that follows.
    client->dataEnd();
    EXPECT_EQ(collected.size(), 9u);
}

TEST(ClientHttpStream, ASlowSteadyStreamNeverTimesOut)
{
    // Each result comes well within the time-out; all of them take far longer.
    ZooServer server = httpServer({{"slow", kzclient::dummyModel({{"SimulateTime_ms", 100}})}});
    // Forty frames at 100 ms take about 4 seconds, well over the 1500 ms limit. The stream
    // survives only if the limit counts from the latest result and not from the start.
    const auto client = connect(server.address(), 1500);
    Collected collected;
    client->openStream("slow", 8, json());
    client->resultObserve(collected.observer());
    for (int i = 0; i < 40; ++i) {
        client->dataSend({frameOf(i)}, "");
    }
    client->dataEnd();
    EXPECT_EQ(client->lastError(), "");
    EXPECT_EQ(collected.size(), 40u);
}

TEST(ClientHttpStream, AFailingResultReachesTheObserverOnceAndStopsTheStream)
{
    // The value names the frame that fails, here the first, so the one result the observer gets
    // carries the info "f0".
    ZooServer server = httpServer({{"fail", kzclient::dummyModel({{"SimulateFail", 1}})}});
    const auto client = connect(server.address());
    Collected collected;
    client->openStream("fail", 8, json());
    client->resultObserve(collected.observer());
    for (int i = 0; i < 4; ++i) {
        client->dataSend({frameOf(i)}, "f" + std::to_string(i));
    }
    client->dataEnd();
    ASSERT_EQ(collected.results.size(), 1u) << ::testing::PrintToString(collected.results);
    EXPECT_EQ(collected.results[0].first.at("success"), false);
    EXPECT_EQ(collected.results[0].second, "f0");
    EXPECT_THAT(client->lastError(), HasSubstr("Simulated error"));
    // The results of the other frames are counted off without reaching the observer.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    // The count may still be above 0 when dataEnd returns, because the failed stream's other
    // results are still arriving; hence the polling with a limit.
    while (client->outstandingResultsCountGet() > 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(client->outstandingResultsCountGet(), 0);
    EXPECT_EQ(collected.size(), 1u);
    // The failed stream sends nothing more.
    client->dataSend({frameOf(9)}, "late");
    EXPECT_EQ(client->outstandingResultsCountGet(), 0);
    client->dataEnd();
    EXPECT_EQ(collected.size(), 1u);
}

TEST(ClientHttpStream, PredictIsRefusedWhileObservingAndLeavesNoObserver)
{
    ZooServer server = httpServer({{"echo", kzclient::dummyModel()}, {"fail", kzclient::dummyModel({{"SimulateFail", 1}})}});
    const auto client = connect(server.address());
    json result;
    client->openStream("echo", 0, json());
    client->resultObserve([](const json&, const std::string&) {});
    EXPECT_THAT(expectKZException([&] { client->predict({frameOf(1)}, result); }, KZ::ERR_INCORRECT_API_USAGE),
                HasSubstr("cannot perform single-frame inference: client was configured for streaming inference"));
    client->resultObserve(nullptr);
    // Predict works again once the observer is gone, and it leaves none behind: the dataSend that
    // follows is refused for lack of a callback.
    client->predict({frameOf("x")}, result);
    EXPECT_EQ(result, "x");
    EXPECT_THAT(expectKZException([&] { client->dataSend({frameOf(1)}, ""); }, KZ::ERR_INCORRECT_API_USAGE),
                HasSubstr("dataSend: observation callback is not installed"));

    // Also after a failed predict no observer is left.
    client->openStream("fail", 0, json());
    try {
        client->predict({frameOf(1)}, result);
        ADD_FAILURE() << "no error";
    } catch (const KZException& error) {
        EXPECT_THAT(error.what(), HasSubstr("Simulated error"));
        EXPECT_EQ(error.id(), KZ::ERR_OPERATION_FAILED);
    }
    EXPECT_THAT(expectKZException([&] { client->dataSend({frameOf(1)}, ""); }, KZ::ERR_INCORRECT_API_USAGE),
                HasSubstr("dataSend: observation callback is not installed"));
}

TEST(ClientHttpStream, AFailedFrameFailsThatPredictOnly)
{
    // Frame number 3 fails; the server goes on serving the stream.
    ZooServer server = httpServer({{"third", kzclient::dummyModel({{"SimulateFail", 3}})}});
    const auto client = connect(server.address());
    client->openStream("third", 0, json());
    std::vector<std::string> outcomes;
    for (int i = 0; i < 5; ++i) {
        json result;
        try {
            client->predict({frameOf(i)}, result);
            outcomes.push_back(result.dump());
        } catch (const KZException& error) {
            outcomes.push_back(std::string("error: ") + error.what());
        }
    }
    // Exactly one of the five calls must fail, and each other call must return its own index. A
    // result left over from the failed call would shift the later answers and show up here.
    int failures = 0;
    for (int i = 0; i < 5; ++i) {
        if (outcomes[i].rfind("error: ", 0) == 0) {
            ++failures;
            EXPECT_THAT(outcomes[i], HasSubstr("Simulated critical error 3"));
        } else {
            EXPECT_EQ(outcomes[i], std::to_string(i));
        }
    }
    EXPECT_EQ(failures, 1) << ::testing::PrintToString(outcomes);
    // Unlike a failure on an observed stream, a failed predict leaves no lasting error, so the
    // stream stays usable.
    EXPECT_EQ(client->lastError(), "");
}

TEST(ClientHttpStream, AFailedConfigurationLeavesNoStream)
{
    ZooServer server = httpServer();
    StreamStandIn silent("silent");
    const std::string closed = "http://127.0.0.1:" + std::to_string(kzclient::closedPort());
    const struct {
        std::string address;
        std::string model;
        std::string message;
    } cases[] = {
        {server.address(), "absent", "Error configuring model absent on AI server " + server.address() + ": "},
        {silent.address(), "echo", "Timeout 700 ms communicating with WebSocket server at ws://127.0.0.1:"},
        {closed, "echo", "WebSocket: unable to connect to 127.0.0.1:" + closed.substr(closed.rfind(':') + 1)},
    };
    for (const auto& c : cases) {
        // Constructed directly to get the 700 ms limit, which the silent peer's case has to wait
        // out and which appears in its message.
        KZ::ClientHttp client(KZ::ServerAddress::fromHostname(c.address), 700, 30000);
        // With an observer installed, the refusal of dataSend below can only come from the missing
        // socket and not from a missing callback.
        client.resultObserve([](const json&, const std::string&) {});
        try {
            client.openStream(c.model, 8, json());
            ADD_FAILURE() << "no error: " << c.address;
        } catch (const KZException& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
        EXPECT_THAT(expectKZException([&] { client.dataSend({frameOf(1)}, ""); }, KZ::ERR_INCORRECT_API_USAGE),
                    HasSubstr("dataSend: socket was not opened"));
    }
}

TEST(ClientHttpStream, EmptyParametersConfigureOnlyTheDeviceTimeOut)
{
    StreamStandIn peer("accept");
    // The inference time-out of 4321 ms is what the client passes on as DeviceTimeout_ms in the
    // configuration message.
    KZ::ClientHttp client(KZ::ServerAddress::fromHostname(peer.address()), 10000, 4321);
    client.openStream("some model", 8, json::object());
    EXPECT_EQ(peer.nextLine(),
              (json{{"config", {{"name", "some model"}, {"config", {{"DEVICE", {{{"DeviceTimeout_ms", 4321.0}}}}}}}}}));
    // When the caller supplies a DEVICE entry, the time-out is merged into it and the caller's own
    // values are kept.
    client.openStream("other", 8, {{"DEVICE", {{{"SimulateTime_ms", 5}}}}});
    EXPECT_EQ(peer.nextLine().at("config").at("config"),
              (json{{"DEVICE", {{{"SimulateTime_ms", 5}, {"DeviceTimeout_ms", 4321.0}}}}}));
}

TEST(ClientHttpStream, NoResultTimesOutAndLaterFramesSendNothing)
{
    StreamStandIn peer("accept");
    KZ::ClientHttp client(KZ::ServerAddress::fromHostname(peer.address()), 10000, 300);
    client.openStream("m", 2, json());
    // Consumes the configuration line, so the lines read later are those of the frames.
    peer.nextLine();
    client.resultObserve([](const json&, const std::string&) {});
    client.dataSend({frameOf(0)}, "");
    client.dataSend({frameOf(1)}, "");
    const std::string expected = "Timeout 300 ms waiting for inference completion on AI server '" + peer.address() +
                                 " (current queue size is 2)";
    // Two unanswered frames fill the depth of 2, so the third waits the full 300 ms and then
    // raises. It is not counted, which is why the message gives a queue size of 2.
    EXPECT_THAT(expectKZException([&] { client.dataSend({frameOf(2)}, ""); }, KZ::ERR_TIMEOUT), HasSubstr(expected));
    EXPECT_THAT(client.lastError(), HasSubstr(expected));
    // Nothing more goes out: the peer saw the two frames only.
    client.dataSend({frameOf(3)}, "");
    EXPECT_EQ(peer.nextLine(), (json{{"binary", 1}}));
    EXPECT_EQ(peer.nextLine(), (json{{"binary", 1}}));
    // Opening a stream again clears the error. The peer's next line being this configuration
    // proves that frames 2 and 3 were not sent.
    client.openStream("m", 2, json());
    EXPECT_TRUE(peer.nextLine().contains("config"));
    EXPECT_EQ(client.lastError(), "");
}

TEST(ClientHttpStream, DepthZeroNeverWaits)
{
    StreamStandIn peer("accept");
    // The peer does not answer frames, so any wait for a free place would run into the 200 ms
    // limit and raise.
    KZ::ClientHttp client(KZ::ServerAddress::fromHostname(peer.address()), 10000, 200);
    client.openStream("m", 0, json());
    client.resultObserve([](const json&, const std::string&) {});
    for (int i = 0; i < 50; ++i) {
        client.dataSend({frameOf(i)}, "");
    }
    EXPECT_EQ(client.outstandingResultsCountGet(), 50);
    EXPECT_EQ(client.lastError(), "");
}

TEST(ClientHttpStream, EightModelsStreamConcurrentlyWithResultsInOrder)
{
    ZooServer server = httpServer();
    constexpr int models = 8;
    constexpr int frames = 1000;
    // Sized before the threads start, so the elements do not move while observers fill them. Each
    // thread uses only the entry of its own model.
    std::vector<Collected> collected(models);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int m = 0; m < models; ++m) {
        // The loop variable is captured by value because it changes while the threads run; the
        // rest is shared by reference and outlives them through the join.
        threads.emplace_back([&, m] {
            try {
                KZ::ModelParams<KZ::ModelParamsReadAccess> none(json::object());
                KZ::AIModelAsync model(server.address(), "echo", collected[m].observer(), none, 8, 10000, 60000);
                for (int i = 0; i < frames; ++i) {
                    model.predict({frameOf({{"m", m}, {"i", i}})}, std::to_string(i));
                }
                // Waits for the results still outstanding, so the thread ends with its collection
                // complete.
                model.waitCompletion();
            } catch (const std::exception&) {
                // An exception leaving a thread function would terminate the whole test program,
                // so it is counted here and checked after the join.
                ++failures;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (int m = 0; m < models; ++m) {
        ASSERT_EQ(collected[m].results.size(), size_t(frames)) << m;
        for (int i = 0; i < frames; ++i) {
            // The payload holds the model number as well as the frame number, so a result
            // delivered to the wrong stream is noticed too. ASSERT stops at the first mismatch
            // instead of reporting up to 8000 of them.
            ASSERT_EQ(collected[m].results[i].first, (json{{"m", m}, {"i", i}})) << m << " " << i;
            ASSERT_EQ(collected[m].results[i].second, std::to_string(i));
        }
    }
}

}  // namespace
