// The TCP client against the task server program (DUMMY models that echo
// each frame's JSON text) and against stand-in servers that misbehave.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/kz_client_asio.h"
#include "client/kz_client_functions.h"
#include "tests/client/client_test_support.h"

namespace {

using kzclient::expectKZException;
using namespace std::chrono_literals;
using kzclient::Collected;
using kzclient::expectEchoedInOrder;
using kzclient::frameOf;
using kzclient::json;
using kzclient::StandInPeer;
using kzclient::ZooServer;
using ::testing::HasSubstr;

// For a TCP address the factory connects at once, so a refused connection raises from this call;
// the shutdown test relies on that. The connection time-out is fixed at 10 s, and tests vary only
// the time allowed for inference.
std::shared_ptr<KZ::Client> connect(const std::string& address, uint64_t inference_timeout_ms = 30000)
{
    return KZ::Client::create(address, 10000, inference_timeout_ms);
}

// A stand-in server answering every command with reply (JSON text as given).
StandInPeer::serve_t answerWith(std::string reply)
{
    // The loop has no exit of its own: once the client closes, framedReceive throws and
    // StandInPeer ends the connection's thread. The reply is captured by value because the handler
    // outlives this function.
    return [reply](asio::ip::tcp::socket& socket, int) {
        for (;;) {
            kzclient::framedReceive(socket);
            kzclient::framedSend(socket, reply);
        }
    };
}

// One client sends all the requests in turn, so each also shows that the one before left the
// connection in step.
TEST(ClientAsioControl, EachControlRequestOnTheRealServer)
{
    ZooServer server;
    const auto client = connect(server.address());

    EXPECT_TRUE(client->systemInfo().is_object());
    EXPECT_TRUE(client->traceManage({{"config_get", true}}).contains("config_get"));
    EXPECT_TRUE(client->modelZooManage({{"rescan", true}}).is_null());
    EXPECT_TRUE(client->ping(0.0, false));

    // The list is appended to, not replaced.
    std::vector<KZ::ModelInfo> list(1);
    // The marker name tells an appended list from a replaced one: the old entry must still be
    // first and the zoo's model second.
    list[0].name = "kept";
    client->modelzooListGet(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "kept");
    EXPECT_EQ(list[1].name, "echo");
    EXPECT_EQ(list[1].extended_params.documentGet().at("DEVICE")[0].at("DeviceType"), "DUMMY");

    // A refusal carries the request's context, and the connection stays usable.
    EXPECT_THAT(expectKZException([&] { client->labelDictionary("absent"); }, KZ::ERR_OPERATION_FAILED),
                HasSubstr("\nlabelDictionary: "));
    // The request reaches the device-control fixture plug-in beside the server program, which echoes it.
    const nlohmann::json request = {{"req_type", "info"}, {"dev_idx", 0}};
    // Comparing the echo with the whole request shows that the JSON passed through client, server
    // and plug-in unchanged.
    EXPECT_EQ(client->devCtrl(request).at("response").at("echo"), request);
    EXPECT_TRUE(client->ping(0.0, false));
}

// The shutdown request may return before the server has stopped listening, so the test polls until
// a ping fails and only then checks that a new connection is refused.
TEST(ClientAsioControl, ShutdownStopsTheServer)
{
    ZooServer server;
    KZ::shutdown(server.address());
    // The server stops listening; nothing answers any more.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    // The 20 s limit keeps a server that never stops from hanging the test; the checks after the
    // loop then report the failure.
    while (KZ::serverPing(server.address()) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_THAT(expectKZException([&] { connect(server.address()); }, KZ::ERR_OS), HasSubstr("Connection refused"));
    EXPECT_FALSE(KZ::serverPing(server.address()));
}

TEST(ClientAsioControl, RepliesThatBreakTheProtocolFailClearly)
{
    // The rows also fix which check comes first: a reply with "success" false raises its own
    // failure although its "VERSION" is odd. The empty reply is a frame of length zero, which
    // counts as no reply and never reaches the JSON parser.
    const struct {
        const char* reply;
        KZ::KZErrorID id;
        const char* text;
    } cases[] = {
        {R"({"success": true})", KZ::ERR_VERSION_NOT_SUPPORTED,
         "AI server protocol version data is missing in response from server '127.0.0.1:"},
        {R"([1, 2])", KZ::ERR_VERSION_NOT_SUPPORTED, "' is incorrect."},
        {R"({"success": tr)", KZ::ERR_PARSING, "parse error"},
        {R"({"success": false, "VERSION": "any"})", KZ::ERR_OPERATION_FAILED, "\nsystemInfo: unspecified error\n"},
        {"", KZ::ERR_OPERATION_FAILED, "systemInfo: no reply from AI server '127.0.0.1:"},
    };
    for (const auto& c : cases) {
        StandInPeer peer(answerWith(c.reply));
        const auto client = connect(peer.address());
        EXPECT_THAT(expectKZException([&] { client->systemInfo(); }, c.id), HasSubstr(c.text)) << c.reply;
        // The same bad reply makes ping return false where systemInfo raised.
        EXPECT_FALSE(client->ping(0.0, true)) << c.reply;
    }
    // "VERSION" of any value is accepted.
    StandInPeer peer(answerWith(R"({"success": true, "VERSION": "x", "system_info": {"cpu": 1}})"));
    // The caller gets only the value under "system_info", without the "success" and "VERSION"
    // around it.
    EXPECT_EQ(connect(peer.address())->systemInfo(), (json{{"cpu", 1}}));
}

// A request that timed out leaves a reply that may still arrive. If the connection were kept, that
// reply would be read as the answer to the next request, so the client has to drop it and connect
// again.
TEST(ClientAsioControl, ASilentServerTimesOutAndTheNextRequestGetsAFreshConnection)
{
    // The counter is declared before the peer, whose threads use it by reference: the peer is
    // destroyed first and joins them.
    std::atomic<int> connections{0};
    StandInPeer peer([&connections](asio::ip::tcp::socket& socket, int index) {
        ++connections;
        kzclient::framedReceive(socket);
        // Connection 0 reads its request and then stays silent; connection 1 answers, so only a
        // client that reconnected can get a true ping.
        if (index == 0) {
            kzclient::silentServe(socket, 0);  // never answers the first request
            return;
        }
        kzclient::framedSend(socket, R"({"success": true, "VERSION": 4})");
        kzclient::silentServe(socket, 0);
    });
    KZ::ClientAsio client(KZ::ServerAddress::fromHostname(peer.address()), 300, 1000);
    EXPECT_FALSE(client.ping(0.0, true));
    // The late reply of the first request can never answer this one.
    EXPECT_TRUE(client.ping(0.0, false));
    // Two connections in all: one given up with the first ping, and one opened for the second.
    EXPECT_EQ(connections.load(), 2);
}

// Servers close connections that sit idle too long: a control request that
// finds its kept-alive connection closed before it is written goes on a new
// connection, whatever it does on the server.
TEST(ClientAsioControl, AKeptAliveConnectionTheServerClosedIsReopenedOnce)
{
    const struct {
        const char* op;
        std::function<json(KZ::ClientAsio&)> call;
    } requests[] = {
        {"system_info", [](KZ::ClientAsio& client) { return client.systemInfo(); }},
        {"trace_manage", [](KZ::ClientAsio& client) { return client.traceManage({{"config_get", true}}); }},
    };
    for (const auto& request : requests) {
        // The server closes connection 0 either before any request or after one answered request,
        // so the client meets both an unused and a used connection that is already dead.
        for (const bool answer_first : {false, true}) {
            // The promise orders the two sides: the client must not write until the server has
            // closed, or the test would exercise a request lost after sending, which has other
            // rules.
            std::promise<void> closed;
            std::future<void> closed_seen = closed.get_future();
            std::atomic<int> connections{0};
            std::atomic<int> received{0};
            StandInPeer peer([&](asio::ip::tcp::socket& socket, int index) {
                ++connections;
                if (index == 0) {
                    if (answer_first) {
                        kzclient::framedReceive(socket);
                        kzclient::framedSend(socket, R"({"success": true, "VERSION": 4, "system_info": 0})");
                    }
                    socket.shutdown(asio::ip::tcp::socket::shutdown_both);
                    socket.close();
                    // Set only after close, so that the waiting test goes on with the connection
                    // surely shut.
                    closed.set_value();
                    return;
                }
                // Later connections answer with their own index as the result. A value of 1
                // therefore proves that the answer came over the second connection.
                for (;;) {
                    if (json::parse(kzclient::framedReceive(socket)).at("op") == request.op) {
                        ++received;
                    }
                    kzclient::framedSend(socket, json{{"success", true}, {"VERSION", 4}, {request.op, index}}.dump());
                }
            });
            KZ::ClientAsio client(KZ::ServerAddress::fromHostname(peer.address()), 5000, 1000);
            // This request travels on connection 0 and gets 0 as its value, so it is not part of
            // the count in received.
            if (answer_first) {
                EXPECT_EQ(client.systemInfo(), json(0));
            }
            closed_seen.wait();
            // The client finds connection 0 closed, reconnects and sends the request there; the
            // caller sees only the answer 1 and no error.
            EXPECT_EQ(request.call(client), json(1)) << request.op << ", answered first: " << answer_first;
            EXPECT_EQ(request.call(client), json(1)) << request.op << ": the new connection is kept";
            // Connection 0 plus one replacement make two, so the second call did not open a third.
            EXPECT_EQ(connections.load(), 2) << request.op;
            // Two calls, two requests read: neither was sent twice on the way to its answer.
            EXPECT_EQ(received.load(), 2) << request.op;
        }
    }
}

// A request that changes the server's state is not sent again once it may
// have reached the server whole: a server that read it and closed without an
// answer may have carried it out. The client raises instead.
TEST(ClientAsioControl, AStateChangingRequestTheServerMayHaveTakenIsNotSentAgain)
{
    // "trace_manage" is also in the test before this one. What decides is whether the server may
    // have read the request: closed before the write it is sent again, closed after the read it is
    // not.
    const struct {
        const char* op;
        std::function<void(KZ::ClientAsio&)> call;
    } requests[] = {
        {"dev_ctrl", [](KZ::ClientAsio& client) { client.devCtrl({{"req_type", "info"}}); }},
        {"trace_manage", [](KZ::ClientAsio& client) { client.traceManage({{"config_get", true}}); }},
        {"zoo_manage", [](KZ::ClientAsio& client) { client.modelZooManage({{"rescan", true}}); }},
        {"shutdown", [](KZ::ClientAsio& client) { client.shutdown(); }},
    };
    for (const auto& request : requests) {
        // The rule has to hold on a fresh connection and on one that already carried an answered
        // request, where a closed peer could be mistaken for an idle connection that ran out.
        for (const bool kept_alive : {false, true}) {
            std::atomic<int> received{0};
            StandInPeer peer([&](asio::ip::tcp::socket& socket, int) {
                for (;;) {
                    // The tested request is read, counted and then cut off without an answer. Any
                    // other one is answered, which lets systemInfo warm up the connection in the
                    // kept-alive run.
                    if (json::parse(kzclient::framedReceive(socket)).at("op") == request.op) {
                        ++received;
                        socket.shutdown(asio::ip::tcp::socket::shutdown_both);
                        return;
                    }
                    kzclient::framedSend(socket, R"({"success": true, "VERSION": 4, "system_info": 0})");
                }
            });
            KZ::ClientAsio client(KZ::ServerAddress::fromHostname(peer.address()), 5000, 1000);
            if (kept_alive) {
                EXPECT_EQ(client.systemInfo(), json(0));
            }
            EXPECT_THAT(expectKZException([&] { request.call(client); }, KZ::ERR_OPERATION_FAILED),
                        HasSubstr("no reply from AI server '"))
                << request.op;
            EXPECT_EQ(received.load(), 1) << request.op << (kept_alive ? " on a kept-alive connection" : "");
        }
    }
}

// system_info changes nothing on the server, so unlike the requests above it is sent again even
// after the server has read it. The repeat happens once; a server that keeps closing must end in
// an error and not in an endless loop.
TEST(ClientAsioControl, AConnectionClosedWithoutAnswerIsReopenedOnlyOnce)
{
    std::atomic<int> connections{0};
    StandInPeer peer([&connections](asio::ip::tcp::socket& socket, int) {
        ++connections;
        kzclient::framedReceive(socket);
        socket.shutdown(asio::ip::tcp::socket::shutdown_both);
    });
    KZ::ClientAsio client(KZ::ServerAddress::fromHostname(peer.address()), 5000, 1000);
    EXPECT_THAT(expectKZException([&] { client.systemInfo(); }, KZ::ERR_OPERATION_FAILED),
                HasSubstr("systemInfo: no reply from AI server '"));
    // The first attempt and one repeat, each on a connection of its own.
    EXPECT_EQ(connections.load(), 2);
}

// The 300 frames go through a queue of depth 8, so dataSend has to wait for room again and again
// while results arrive on the receiving thread.
TEST(ClientAsioStream, ResultsComeBackInOrderWithTheirInfos)
{
    ZooServer server;
    const auto client = connect(server.address());
    // The observer points into this object, which is destroyed before the client. dataEnd must
    // therefore have finished before the test returns.
    Collected collected;
    client->openStream("echo", 8, json());
    // The observer has to be in place before the first dataSend, which refuses to run without one.
    client->resultObserve(collected.observer());
    expectEchoedInOrder(*client, collected, 300);
    // A new streaming period on the same stream, after a new observer.
    Collected second;
    // Replacing the observer is allowed here only because dataEnd has ended the receiving thread;
    // with frames under way the call is refused.
    client->resultObserve(second.observer());
    client->dataSend({frameOf("again")}, "x");
    client->dataEnd();
    ASSERT_EQ(second.results.size(), 1u);
    EXPECT_EQ(second.results[0].first, "again");
}

// Eight threads each run a model of their own against one server, so frames from all of them
// overlap there. A result delivered to the wrong model, lost, repeated or out of order breaks a
// comparison at the end.
TEST(ClientAsioStream, EightModelsOnOneServerEachGetAllTheirResultsInOrder)
{
    ZooServer server;
    constexpr int models = 8;
    constexpr int frames = 1000;
    // Collected holds a mutex and cannot be moved, so the vector gets its full size here and must
    // not grow later.
    std::vector<Collected> collected(models);
    std::vector<std::thread> senders;
    for (int m = 0; m < models; ++m) {
        // m is captured by value, since the loop changes it while the threads run; the rest is
        // shared by reference and outlives the joins.
        senders.emplace_back([&, m] {
            KZ::ModelParams<KZ::ModelParamsReadAccess> none(json::object());
            KZ::AIModelAsync model(server.address(), "echo", collected[m].observer(), none, 8, 10000, 60000);
            for (int i = 0; i < frames; ++i) {
                // The frame carries both the model's number and its own, so a mix-up between
                // models shows as well as one within a model.
                model.predict({frameOf({{"m", m}, {"i", i}})}, std::to_string(i));
            }
            // Waits for the results still under way, so that collected[m] is complete when the
            // thread ends.
            model.waitCompletion();
        });
    }
    for (std::thread& sender : senders) {
        // After the joins nothing writes to the results any more, which is why the checks below
        // read them without the lock.
        sender.join();
    }
    for (int m = 0; m < models; ++m) {
        ASSERT_EQ(collected[m].results.size(), size_t(frames)) << m;
        for (int i = 0; i < frames; ++i) {
            ASSERT_EQ(collected[m].results[i].first, (json{{"m", m}, {"i", i}})) << m << " " << i;
            ASSERT_EQ(collected[m].results[i].second, std::to_string(i));
        }
    }
}

// The observer runs on the thread that receives results. A call from there that waits for more
// results would wait for itself, so the client has to raise an error instead.
TEST(ClientAsioStream, AnObserverThatReentersIsRefusedInsteadOfDeadlocking)
{
    ZooServer server;
    const auto client = connect(server.address());
    std::mutex mutex;
    std::vector<std::string> refusals;
    std::atomic<bool> reentered{false};
    // Depth 1 makes the queue full after a single frame, which the second re-entrant call needs.
    client->openStream("echo", 1, json());
    client->resultObserve([&](const json&, const std::string&) {
        // The frames sent from inside the observer bring results of their own, which call it
        // again; without this flag it would re-enter repeatedly.
        if (reentered.exchange(true)) {
            return;  // only the first result re-enters
        }
        // Two sends are needed to be sure of a refusal: whether or not the frame being observed
        // still takes the single place, the second send at the latest finds no room.
        for (const auto& reenter : std::vector<std::function<void()>>{
                 [&] { client->dataEnd(); },
                 [&] { client->dataSend({frameOf(0)}, ""); client->dataSend({frameOf(0)}, ""); }}) {
            try {
                reenter();
            } catch (const KZException& error) {
                // The observer runs on another thread than the test body, which reads the list
                // later under the same mutex.
                std::lock_guard<std::mutex> lock(mutex);
                refusals.push_back(error.what());
            }
        }
    });
    client->dataSend({frameOf(1)}, "");
    client->dataEnd();
    std::lock_guard<std::mutex> lock(mutex);
    // Checked with ASSERT because the lines below index the first two entries; dataEnd is tried
    // first, so its refusal comes first.
    ASSERT_GE(refusals.size(), 2u);
    EXPECT_THAT(refusals[0], HasSubstr("dataEnd: cannot be called from the result observer"));
    EXPECT_THAT(refusals[1], HasSubstr("dataSend: the result observer cannot wait for room in the frame queue"));
}

// A second PRE_PROCESS entry makes the model take two inputs per frame, and the echo of such a
// frame is an array with both texts in input order.
TEST(ClientAsioStream, TwoInputsMakeOneFrame)
{
    json two_inputs = kzclient::dummyModel();
    two_inputs["PRE_PROCESS"].push_back({{"InputType", "Tensor"}});
    ZooServer server({{"echo", two_inputs}});
    const auto client = connect(server.address());
    json result;
    // Depth 0 is enough for predict, which waits for the result of its own frame; dataSend with
    // the same depth would time out.
    client->openStream("echo", 0, json());
    client->predict({frameOf({{"a", 1}}), frameOf({{"b", 2}})}, result);
    EXPECT_EQ(result, json::array({{{"a", 1}}, {{"b", 2}}}));
}

// The steps walk through the order the client demands: open the stream, install the observer, then
// send. Each call made too early has to raise an error that names the missing step.
TEST(ClientAsioStream, MisuseIsRefusedWithItsText)
{
    // The silent peer never returns a result, so the receiving thread is still waiting when the
    // last check tries to replace the observer.
    StandInPeer peer(kzclient::silentServe);
    KZ::ClientAsio client(KZ::ServerAddress::fromHostname(peer.address()), 1000, 1000);
    json result;
    EXPECT_THAT(expectKZException([&] { client.dataSend({frameOf(1)}, ""); }, KZ::ERR_INCORRECT_API_USAGE),
                HasSubstr("dataSend: socket was not opened"));
    EXPECT_THAT(expectKZException([&] { client.predict({frameOf(1)}, result); }, KZ::ERR_INCORRECT_API_USAGE),
                HasSubstr("predict: socket was not opened"));
    client.openStream("echo", 8, json());
    EXPECT_THAT(expectKZException([&] { client.dataSend({frameOf(1)}, ""); }, KZ::ERR_INCORRECT_API_USAGE),
                HasSubstr("dataSend: observation callback is not installed"));
    // An empty message would end the stream: an empty input is refused before anything is sent.
    EXPECT_THAT(expectKZException([&] { client.predict({frameOf(1), {}}, result); }, KZ::ERR_INCORRECT_PARAMETER),
                HasSubstr("predict: input 1 of the frame is empty"));
    Collected collected;
    client.resultObserve(collected.observer());
    EXPECT_THAT(expectKZException([&] { client.dataSend({{}}, ""); }, KZ::ERR_INCORRECT_PARAMETER),
                HasSubstr("dataSend: input 0 of the frame is empty"));
    // The refused frame must not be counted, or a later wait would be for a result that cannot
    // come.
    EXPECT_EQ(client.outstandingResultsCountGet(), 0);
    // The first accepted frame leaves the receiving thread running, and from here on the observer
    // is fixed until that thread ends.
    client.dataSend({frameOf(1)}, "");
    EXPECT_THAT(expectKZException([&] { client.resultObserve(collected.observer()); }, KZ::ERR_INCORRECT_API_USAGE),
                HasSubstr("resultObserve: cannot install observation callback while result receiving thread is running"));
}

// The failure is met on the receiving thread and kept, then raised from waitCompletion on the
// caller's thread. It stays with the model afterwards, so a later wait raises again.
TEST(ClientAsioStream, AFailedResultStopsTheStreamAndBecomesTheLastError)
{
    ZooServer server;
    Collected collected;
    KZ::ModelParams<KZ::ModelParamsReadAccess> params(json{{"DEVICE", json::array({{{"SimulateFail", 1}}})}});
    KZ::AIModelAsync model(server.address(), "echo", collected.observer(), params, 8, 10000, 30000);
    // How many of the three frames get a result depends on when the first failure is seen, so the
    // checks below look only at the first result and never at the exact number.
    for (int i = 0; i < 3; ++i) {
        model.predict({frameOf(i)}, "f" + std::to_string(i));
    }
    try {
        model.waitCompletion();
        // Reached only if waitCompletion returned normally, which would mean that the failure was
        // lost.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("Simulated error"));
    }
    EXPECT_THAT(model.lastError(), HasSubstr("Simulated error"));
    EXPECT_EQ(model.outstandingResultsCountGet(), 0);
    // The failed result still reached the observer, paired with the first frame.
    ASSERT_FALSE(collected.results.empty());
    EXPECT_EQ(collected.results[0].first.at("success"), false);
    EXPECT_EQ(collected.results[0].second, "f0");
    // Later frames are dropped without a report.
    const size_t delivered = collected.results.size();
    model.predict({frameOf(9)}, "late");
    // The dropped frame itself raises nothing; the stored error comes up again here.
    EXPECT_THROW(model.waitCompletion(), std::runtime_error);
    EXPECT_EQ(collected.results.size(), delivered);
}

// The constructor and predict both succeed with an unknown name. The server's refusal arrives as
// the result of the first frame, so it reaches the observer with that frame's info and becomes the
// last error.
TEST(ClientAsioStream, AnUnknownModelFailsTheFirstFrame)
{
    ZooServer server;
    Collected collected;
    KZ::ModelParams<KZ::ModelParamsReadAccess> none(json::object());
    KZ::AIModelAsync model(server.address(), "absent", collected.observer(), none, 8, 10000, 30000);
    model.predict({frameOf(1)}, "first");
    EXPECT_THROW(model.waitCompletion(), std::runtime_error);
    EXPECT_THAT(model.lastError(), HasSubstr("absent"));
    ASSERT_EQ(collected.results.size(), 1u);
    EXPECT_EQ(collected.results[0].second, "first");
}

// The inference time-out applies in two places: waiting for a result, which ends in lastError, and
// waiting for room in the queue, which raises from dataSend.
TEST(ClientAsioStream, ASilentServerFailsTheStreamAfterTheInferenceTimeOut)
{
    StandInPeer peer(kzclient::silentServe);
    {
        KZ::ClientAsio client(KZ::ServerAddress::fromHostname(peer.address()), 1000, 300);
        Collected collected;
        client.openStream("echo", 8, json());
        client.resultObserve(collected.observer());
        client.dataSend({frameOf(1)}, "");
        // Returns without raising although the stream has failed: on the plain client the caller
        // has to ask lastError, whereas waitCompletion of the model class raises.
        client.dataEnd();
        EXPECT_THAT(client.lastError(), HasSubstr("[CRITICAL]"));
        EXPECT_THAT(client.lastError(),
                    HasSubstr("Timeout 300 ms waiting for response from AI server '127.0.0.1:" +
                              std::to_string(peer.port())));
        // The unanswered frame is given up and no longer counted as outstanding.
        EXPECT_EQ(client.outstandingResultsCountGet(), 0);
        EXPECT_TRUE(collected.results.empty());
        // The failed stream drops frames; the observer may be replaced once the thread is joined.
        client.dataSend({frameOf(2)}, "");
        // This call would raise if the receiving thread were still running, so its success shows
        // that dataEnd joined the thread after the failure too.
        client.resultObserve(collected.observer());
    }
    {
        // No room within the inference time-out: a depth of 0 never has any.
        KZ::ClientAsio client(KZ::ServerAddress::fromHostname(peer.address()), 1000, 200);
        Collected collected;
        client.openStream("echo", 0, json());
        client.resultObserve(collected.observer());
        const std::string text =
            expectKZException([&] { client.dataSend({frameOf(1)}, ""); }, KZ::ERR_TIMEOUT);
        EXPECT_THAT(text, HasSubstr("[CRITICAL]"));
        EXPECT_THAT(text, HasSubstr("Timeout 200 ms waiting for space in queue on AI server '127.0.0.1:" +
                                    std::to_string(peer.port()) + " (queue depth is 0)"));
    }
}

// The client's own 400 ms limit is the only one at work here, so it alone must end the wait for a
// device that never completes a frame.
TEST(ClientAsioStream, AModelThatNeverAnswersFailsTheStreamOnTheRealServer)
{
    // Without parameters no device time-out goes to the server, which waits forever.
    ZooServer server({{"abort", kzclient::dummyModel({{"SimulateAbort", true}})}});
    Collected collected;
    // An empty object means that no "config" is sent, and with it no device time-out; with a
    // DEVICE entry the client would add one.
    KZ::ModelParams<KZ::ModelParamsReadAccess> none(json::object());
    KZ::AIModelAsync model(server.address(), "abort", collected.observer(), none, 8, 10000, 400);
    model.predict({frameOf(1)}, "lost");
    EXPECT_THROW(model.waitCompletion(), std::runtime_error);
    EXPECT_THAT(model.lastError(), HasSubstr("Timeout 400 ms waiting for response from AI server '127.0.0.1:" +
                                             std::to_string(server.port())));
    EXPECT_TRUE(collected.results.empty());
}

// A synchronous predict that gave up must not leave its stream open, since the late result would
// then be taken for the answer to the next frame. The client closes the stream, and the caller has
// to open a new one.
TEST(ClientAsioStream, PredictWaitsAtMostTheInferenceTimeOutThenClosesTheStream)
{
    // The stand-in answers the first frame late and the second at once.
    StandInPeer peer(kzclient::streamServe([](asio::ip::tcp::socket& socket) {
        kzclient::framedReceive(socket);  // the stream request
        kzclient::framedReceive(socket);
        // Three times the client's 200 ms limit, so predict has given up well before the result is
        // sent.
        std::this_thread::sleep_for(600ms);
        // Results travel as MessagePack, unlike the requests, which are JSON text.
        const std::vector<uint8_t> late = json::to_msgpack(json{{"frame", "late"}});
        kzclient::framedSend(socket, std::string(late.begin(), late.end()));
        kzclient::silentServe(socket, 0);
    }));
    KZ::ClientAsio client(KZ::ServerAddress::fromHostname(peer.address()), 1000, 200);
    client.openStream("echo", 0, json());
    json result;
    EXPECT_THAT(expectKZException([&] { client.predict({frameOf(1)}, result); }, KZ::ERR_TIMEOUT),
                HasSubstr("Timeout 200 ms waiting for response from AI server '127.0.0.1:"));
    // The late result never answers a later frame.
    EXPECT_THAT(expectKZException([&] { client.predict({frameOf(2)}, result); }, KZ::ERR_INCORRECT_API_USAGE),
                HasSubstr("predict: socket was not opened"));
}

// A result that cannot be decoded must end the stream with the parser's error in lastError, and
// the observer must not be called for it.
TEST(ClientAsioStream, MalformedResultsFailClearly)
{
    // Neither payload is a complete, valid MessagePack value; the parser rejects both.
    const struct {
        std::string payload;
        const char* text;
    } cases[] = {
        {"\xc1", "parse error"},
        {std::string("\x81\xa1", 2), "parse error"},
    };
    for (const auto& c : cases) {
        StandInPeer peer(kzclient::streamServe([&c](asio::ip::tcp::socket& socket) {
            // The stream request and the first frame are read before answering, so that the bad
            // bytes arrive as that frame's result.
            kzclient::framedReceive(socket);
            kzclient::framedReceive(socket);
            kzclient::framedSend(socket, c.payload);
            kzclient::silentServe(socket, 0);
        }));
        KZ::ClientAsio client(KZ::ServerAddress::fromHostname(peer.address()), 1000, 5000);
        Collected collected;
        client.openStream("echo", 8, json());
        client.resultObserve(collected.observer());
        client.dataSend({frameOf(1)}, "");
        client.dataEnd();
        EXPECT_THAT(client.lastError(), HasSubstr(c.text));
        EXPECT_TRUE(collected.results.empty());
    }
}

TEST(ClientAsioStream, ParametersGoOutWithTheInferenceTimeOut)
{
    // Null, an empty object and an empty array all count as no parameters; only the last value
    // produces a "config".
    for (const json& params : {json(), json::object(), json::array(),
                               json{{"DEVICE", json::array({{{"SimulateTime_ms", 5}}})}}}) {
        // One promise for each round is enough because the client opens one stream; it is declared
        // before the peer, whose thread fulfils it.
        std::promise<json> request;
        StandInPeer peer(kzclient::streamServe([&request](asio::ip::tcp::socket& socket) {
            request.set_value(json::parse(kzclient::framedReceive(socket)));
            kzclient::silentServe(socket, 0);
        }));
        KZ::ClientAsio client(KZ::ServerAddress::fromHostname(peer.address()), 1000, 4321);
        client.openStream("echo", 8, params);
        const json sent = request.get_future().get();
        EXPECT_EQ(sent.at("op"), "stream");
        EXPECT_EQ(sent.at("name"), "echo");
        EXPECT_EQ(sent.at("VERSION"), 4);
        if (params.empty()) {
            EXPECT_FALSE(sent.contains("config")) << params;
            continue;
        }
        // The added time-out, 4321 from the constructor, stands beside the caller's
        // SimulateTime_ms in the same DEVICE entry and does not replace it.
        EXPECT_EQ(sent.at("config").at("DEVICE")[0].at("DeviceTimeout_ms"), 4321.0);
        EXPECT_EQ(sent.at("config").at("DEVICE")[0].at("SimulateTime_ms"), 5);
    }
}

// The model goes out of scope right after the last send, with no waitCompletion. At 20 ms a frame,
// results are still due then, and the destructor has to deliver them before it returns.
TEST(ClientAsioStream, DestroyingTheClientWaitsForFramesInFlight)
{
    ZooServer server({{"slow", kzclient::dummyModel({{"SimulateTime_ms", 20}})}});
    Collected collected;
    {
        KZ::ModelParams<KZ::ModelParamsReadAccess> none(json::object());
        KZ::AIModelAsync model(server.address(), "slow", collected.observer(), none, 8, 10000, 30000);
        // Eight frames fit the depth of 8, so no predict has to wait for room and the loop ends
        // with work still under way.
        for (int i = 0; i < 8; ++i) {
            model.predict({frameOf(i)}, std::to_string(i));
        }
    }
    // collected lives outside the inner scope, so it is still there for the results that arrive
    // during destruction.
    ASSERT_EQ(collected.results.size(), 8u);
    EXPECT_EQ(collected.results[7].first, 7);
}

// The same small zoo is searched with different criteria; where several models match, the first in
// the list has to win.
TEST(ClientModelFind, CriteriaPickTheFirstMatchingModel)
{
    // Builds a DUMMY document with overrides in the first PRE_PROCESS and MODEL_PARAMETERS
    // entries, so that the models differ only in the values the criteria read.
    const auto with = [](json device, json pre, json model_parameters) {
        json document = kzclient::dummyModel(device);
        for (const auto& [key, value] : pre.items()) {
            document["PRE_PROCESS"][0][key] = value;
        }
        for (const auto& [key, value] : model_parameters.items()) {
            document["MODEL_PARAMETERS"][0][key] = value;
        }
        return document;
    };
    // The zoo lists models in name order.
    ZooServer server({{"a_YOLO_Pruned", with({}, {}, {})},
                      {"c_yolo_pruned", with({}, {{"InputQuantEn", true}}, {})},
                      {"d_quant", with({}, {}, {{"ModelQuantEn", true}})}});
    using Q = KZ::ModelQuery;
    // The name matches as a part and ignores case: "yolo" finds "a_YOLO_Pruned". The device type
    // ignores case but must match whole, so "DUMM" finds nothing. The fourth field set to Yes
    // accepts InputQuantEn as well as ModelQuantEn: with the fifth at No it skips c_yolo_pruned
    // and reaches d_quant.
    const struct {
        Q query;
        const char* expected;
    } cases[] = {
        {Q{}, "a_YOLO_Pruned"},
        {Q{"yolo", "", "", Q::Dont_care, Q::Dont_care}, "a_YOLO_Pruned"},
        {Q{"", "", "dummy", Q::Dont_care, Q::Dont_care}, "a_YOLO_Pruned"},
        {Q{"", "dummy", "DUMMY", Q::Yes, Q::Dont_care}, "c_yolo_pruned"},
        {Q{"", "", "", Q::Dont_care, Q::Yes}, "c_yolo_pruned"},
        {Q{"", "DUMMY", "", Q::Yes, Q::No}, "d_quant"},
        {Q{"", "", "", Q::No, Q::No}, "a_YOLO_Pruned"},
        {Q{"absent", "", "", Q::Dont_care, Q::Dont_care}, ""},
        {Q{"", "DUMM", "", Q::Dont_care, Q::Dont_care}, ""},
    };
    for (const auto& c : cases) {
        const KZ::ModelInfo found = KZ::modelFind(server.address(), c.query);
        EXPECT_EQ(found.name, c.expected) << c.query.model_name << "/" << c.query.device_type;
        if (!found.name.empty()) {
            EXPECT_EQ(found.extended_params.documentGet().at("Checksum"), "c1");
        } else {
            // No match is reported by an empty name and an empty document, not by an exception.
            EXPECT_EQ(found.extended_params.documentGet(), json::object());
        }
    }
    // An unreachable server gives the same empty answer, so a caller cannot tell it from a zoo
    // without a match.
    EXPECT_EQ(KZ::modelFind("127.0.0.1:" + std::to_string(kzclient::closedPort()), Q{}).name, "");
}

// The listed model has a DEVICE entry without any keys, yet it matches "cpu" and "q3v", which the
// search therefore takes as the values of absent keys.
TEST(ClientModelFind, DeviceTypeAndAgentDefaultWhenAbsent)
{
    // ModelParams is a string holding JSON text, not a nested object, hence the inner dump.
    const json entry = {{"name", "bare"}, {"ModelParams", json{{"DEVICE", json::array({json::object()})}}.dump()}};
    StandInPeer peer(answerWith(json{{"success", true}, {"VERSION", 4}, {"modelzoo", {entry}}}.dump()));
    using Q = KZ::ModelQuery;
    EXPECT_EQ(KZ::modelFind(peer.address(), Q{"", "cpu", "q3v", Q::No, Q::No}).name, "bare");
    // The default is compared whole, like a value that is present, so "cpuX" does not match.
    EXPECT_EQ(KZ::modelFind(peer.address(), Q{"", "cpuX", "", Q::Dont_care, Q::Dont_care}).name, "");
}

// A listed model whose values cannot be read for a criterion (a number where
// a text or a boolean belongs) matches nothing, and the models after it are
// still looked at.
TEST(ClientModelFind, AModelWhoseValuesCannotBeReadIsPassedOver)
{
    // Both values have the wrong type: a number for the device type and 1 instead of true for
    // InputQuantEn.
    const json odd = {{"name", "odd"},
                      {"ModelParams", json{{"DEVICE", json::array({json{{"DeviceType", 5}}})},
                                           {"PRE_PROCESS", json::array({json{{"InputQuantEn", 1}}})}}
                                          .dump()}};
    const json good = {{"name", "good"}, {"ModelParams", json{{"DEVICE", json::array({json::object()})}}.dump()}};
    StandInPeer peer(answerWith(json{{"success", true}, {"VERSION", 4}, {"modelzoo", {odd, good}}}.dump()));
    using Q = KZ::ModelQuery;
    // The unreadable model is listed first, so "good" is found only if the search carries on past
    // it. This query stumbles on DeviceType, the next one on InputQuantEn.
    EXPECT_EQ(KZ::modelFind(peer.address(), Q{"", "cpu", "", Q::Dont_care, Q::Dont_care}).name, "good");
    EXPECT_EQ(KZ::modelFind(peer.address(), Q{"", "", "", Q::No, Q::Dont_care}).name, "good");
}

// These functions take an address in place of a client, so each call must manage its own
// connection. The synchronous model class is tried on the same server, with a good frame and with
// a failing one.
TEST(ClientFunctions, PingAndRequestsOverAFreshClientEach)
{
    ZooServer server;
    EXPECT_TRUE(KZ::serverPing(server.address()));
    EXPECT_FALSE(KZ::serverPing("127.0.0.1:" + std::to_string(kzclient::closedPort())));
    std::vector<KZ::ModelInfo> list;
    KZ::modelzooListGet(server.address(), list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "echo");
    EXPECT_TRUE(KZ::systemInfo(server.address()).is_object());
    KZ::ModelParams<KZ::ModelParamsReadAccess> none(json::object());
    KZ::AIModel model(server.address(), "echo", none, 10000, 30000);
    json result;
    model.predict({frameOf({{"x", 1}})}, result);
    EXPECT_EQ(result, (json{{"x", 1}}));
    // A frame that fails on the server raises its text; the stream goes on.
    KZ::AIModel failing(server.address(), "echo", KZ::ModelParams<KZ::ModelParamsReadAccess>(
                                                       json{{"DEVICE", json::array({{{"SimulateFail", 1}}})}}),
                        10000, 30000);
    // Here the failure is raised directly from predict, as the caller is waiting for this very
    // frame; the asynchronous class keeps it until waitCompletion.
    EXPECT_THAT(expectKZException([&] { failing.predict({frameOf(1)}, result); }, KZ::ERR_OPERATION_FAILED),
                HasSubstr("Simulated error"));
}

}  // namespace
