// Commands of the TCP task server from a local client: replies, errors, bad
// input, the access record, reaping of finished connections and stopping.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <algorithm>
#include <memory>
#include <vector>

#include "Core/kz_core_system.h"
#include "Core/kz_server_status_reporter.h"
#include "Core/kz_trace_manage.h"
#include "Utilities/kz_exception.h"
#include "tests/server/server_test_support.h"

namespace {

using kzsrv::Client;
using kzsrv::json;
using kzsrv::versioned;

class ServerCommands : public kzsrv::ServerTest {};

std::string traceText()
{
    return KZ::traceManageRequest(json{{"trace_read", json::object()}}).at("trace_read").get<std::string>();
}

double millisecondsOf(Client& client, const json& command, json* reply)
{
    const auto began = std::chrono::steady_clock::now();
    *reply = client.command(command);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
}

TEST_F(ServerCommands, SleepAnswersAfterItsTimeAndAtOnceWithoutOne)
{
    Client client(serverStart());
    json reply;
    EXPECT_GE(millisecondsOf(client, versioned({{"op", "sleep"}, {"sleep_time_ms", 100}}), &reply), 100.0);
    client.sendJson(versioned({{"op", "sleep"}}));
    EXPECT_EQ(client.receiveMessage(), R"({"VERSION":4,"success":true})");
    // Generous bound: only a wrong conversion (a negative value read as a
    // huge one) would make these wait.
    for (const json& value : {json(0), json(-5), json(0.0004), json(-1e300)}) {
        EXPECT_LT(millisecondsOf(client, versioned({{"op", "sleep"}, {"sleep_time_ms", value}}), &reply), 5000.0)
            << value;
        EXPECT_EQ(reply, (json{{"VERSION", 4}, {"success", true}})) << value;
    }
}

TEST_F(ServerCommands, ErrorsAreRepliesAndTheConnectionGoesOn)
{
    Client client(serverStart());
    const struct {
        std::string payload;
        std::string expected;
    } cases[] = {
        {versioned({{"op", "nothing"}}).dump(),
         "ASIO AI server: Unsupported op 'nothing' requested from client '127.0.0.1'."},
        {json{{"VERSION", 4}}.dump(), "ASIO AI server: Message header from client '127.0.0.1' does not contain op"},
        {"[1,2]", "does not contain op"},
        {json{{"op", "modelzoo"}}.dump(), "Protocol version data is missing"},
        {versioned({{"op", 5}}).dump(), "type must be string"},
        {"{\"op\": \"sleep\", ", "parse"},
        {versioned({{"op", "sleep"}, {"sleep_time_ms", "x"}}).dump(), "type must be number"},
        {versioned({{"op", "shutdown"}, {"force_shutdown", "yes"}}).dump(), "type must be boolean"},
        {versioned({{"op", "shutdown"}, {"exit_code", 1e12}}).dump(), "out of range"},
        {versioned({{"op", "trace_manage"}}).dump(), "'args' is missing"},
        {versioned({{"op", "zoo_manage"}}).dump(), "'args' is missing"},
        {versioned({{"op", "label_dictionary"}, {"name", "absent"}}).dump(), "absent"},
        {versioned({{"op", "label_dictionary"}}).dump(), ""},
    };
    for (const auto& c : cases) {
        client.sendMessage(c.payload);
        const json reply = client.receiveJson();
        EXPECT_EQ(reply.at("VERSION"), 4) << c.payload;
        EXPECT_EQ(reply.at("success"), false) << c.payload;
        EXPECT_NE(reply.at("msg").get<std::string>().find(c.expected), std::string::npos)
            << c.payload << " gave " << reply.at("msg");
    }
    const json info = client.command(versioned({{"op", "system_info"}}));
    EXPECT_EQ(info.at("success"), true);
    EXPECT_TRUE(info.at("system_info").is_object());
}

TEST_F(ServerCommands, ControlCommandsAnswerFromTheirServices)
{
    Client client(serverStart());
    const json zoo = client.command(versioned({{"op", "modelzoo"}}));
    ASSERT_EQ(zoo.at("modelzoo").size(), 1u) << zoo;
    EXPECT_EQ(zoo.at("modelzoo")[0].at("name"), "echo");
    EXPECT_EQ(json::parse(zoo.at("modelzoo")[0].at("ModelParams").get<std::string>()).at("Checksum"), "c1");
    const json labels = client.command(versioned({{"op", "label_dictionary"}, {"name", "echo"}}));
    EXPECT_EQ(labels, (json{{"VERSION", 4}, {"label_dictionary", json::object()}, {"success", true}}));
    const json levels = client.command(versioned({{"op", "trace_manage"}, {"args", {{"config_get", true}}}}));
    EXPECT_TRUE(levels.at("trace_manage").at("config_get").contains("AIServer")) << levels;
    const json cache = client.command(versioned({{"op", "zoo_manage"}, {"args", {{"cache_dump", true}}}}));
    EXPECT_EQ(cache.at("success"), true) << cache;
}

TEST_F(ServerCommands, TheAccessRecordNamesThePathOfARefusedCommand)
{
    KZ::traceManageRequest(json{{"config_set", {{"AIServer", 2}}}});
    Client client(serverStart());
    client.command(json{{"op", "modelzoo"}});
    client.command(versioned({{"op", "system_info"}}));
    // A record is traced after its reply went out; the next reply on the
    // same connection comes only after it.
    client.command(versioned({{"op", "sleep"}}));
    const std::string trace = traceText();
    KZ::traceManageRequest(json{{"config_set", {{"AIServer", 0}}}});
    const auto refused = trace.find(R"("path":"modelzoo")");
    ASSERT_NE(refused, std::string::npos) << trace;
    const std::string line = trace.substr(trace.rfind('\n', refused) + 1, trace.find('\n', refused) - trace.rfind('\n', refused));
    EXPECT_NE(line.find("Protocol version data is missing"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("protocol":"asio")"), std::string::npos) << line;
    EXPECT_NE(trace.find(R"("path":"system_info")"), std::string::npos) << trace;
}

TEST_F(ServerCommands, AFirstMessageOfLengthZeroClosesWithoutReply)
{
    Client client(serverStart());
    client.sendEnd();
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServerCommands, ACutHeaderEndsOnlyThatConnection)
{
    const int port = serverStart();
    Client cut(port);
    cut.sendRaw(std::string("\x00\x01", 2));
    cut.close();
    Client announced(port);
    announced.sendRaw(Client::header(1000) + "{\"op\"");  // then gone
    announced.close();
    Client other(port);
    EXPECT_EQ(other.command(versioned({{"op", "sleep"}})).at("success"), true);
}

TEST_F(ServerCommands, APeerResetEndsItsConnectionAndStopStillSucceeds)
{
    const int port = serverStart();
    {
        Client resetting(port);
        resetting.command(versioned({{"op", "sleep"}}));
        const linger abort_on_close{1, 0};
        ::setsockopt(resetting.socket().native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
        resetting.sendJson(versioned({{"op", "sleep"}, {"sleep_time_ms", 50}}));
        resetting.close();  // the reply meets a reset connection
    }
    Client other(port);
    EXPECT_EQ(other.command(versioned({{"op", "system_info"}})).at("success"), true);
    other.close();
    server().stop();
    ASSERT_TRUE(serverEnded());
    EXPECT_NO_THROW(running().get());
}

// The handler of an ended connection holds a descriptor until it is
// collected: the accept loop collects it at its next wake-up, with no new
// connection coming; handlers of live connections stay.
TEST_F(ServerCommands, EndedConnectionsAreCollectedWithoutANewOneAndLiveOnesStay)
{
    KZ::traceManageRequest(json{{"config_set", {{"CoreTaskServerAsio", 2}}}});
    const int port = serverStart();
    std::vector<std::unique_ptr<Client>> live;
    for (int i = 0; i < 10; ++i) {
        auto client = std::make_unique<Client>(port);
        client->command(versioned({{"op", "sleep"}}));  // its handler runs
        if (i % 2 == 0) {
            client->sendEnd();
            EXPECT_TRUE(client->closedByServer());
        } else {
            live.push_back(std::move(client));
        }
    }
    std::string trace = traceText();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (trace.find("CoreTaskServerAsio::start::remove_if") == std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        trace = traceText();
    }
    KZ::traceManageRequest(json{{"config_set", {{"CoreTaskServerAsio", 0}}}});
    EXPECT_NE(trace.find("CoreTaskServerAsio::start::remove_if"), std::string::npos);
    for (auto& client : live) {
        EXPECT_EQ(client->command(versioned({{"op", "sleep"}})).at("success"), true);
    }
    Client eleventh(port);
    EXPECT_EQ(eleventh.command(versioned({{"op", "sleep"}})).at("success"), true);
}

TEST_F(ServerCommands, PlainShutdownEndsIdleClientsAndStartReturns)
{
    const int port = serverStart();
    Client idle(port);
    idle.command(versioned({{"op", "sleep"}}));
    Client sleeper(port);
    sleeper.sendJson(versioned({{"op", "sleep"}, {"sleep_time_ms", 1e9}}));  // cut short by the stop
    Client asking(port);
    EXPECT_EQ(asking.command(versioned({{"op", "shutdown"}})), (json{{"VERSION", 4}, {"success", true}}));
    ASSERT_TRUE(serverEnded()) << "an idle client held the end of the run";
    running().get();
    EXPECT_FALSE(server().is_running());
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_EQ(sleeper.receiveJson().at("success"), true);
    EXPECT_THROW(Client late(port), std::system_error);
}

TEST_F(ServerCommands, PortsOutsideTheRangeAreRefused)
{
    for (const int port : {-1, 65536, 1 << 20}) {
        EXPECT_THROW(KZ::CoreTaskServerAsio(port, false, zooDir().string()), KZException) << port;
    }
}

TEST_F(ServerCommands, AnAnnouncedHostNameReachesTheStatusReporter)
{
    kztest::ScopedEnv name("KZ_SERVER_HOSTNAME", std::string("edge7"));
    const int port = serverStart();
    const auto hosts = KZ::CoreSystem::instance()->statusReporter()->hosts();
    EXPECT_NE(std::find(hosts.begin(), hosts.end(), "asio://edge7:" + std::to_string(port)), hosts.end());
}

}  // namespace

namespace {

class ServerHostName : public kzsrv::ServerTest {};

TEST_F(ServerHostName, WithoutAConfiguredNameTheServerIsNotAnnounced)
{
    kztest::ScopedEnv name("KZ_SERVER_HOSTNAME", std::nullopt);
    KZ::traceManageRequest(json{{"config_set", {{"AIServer", 2}}}});
    const int port = serverStart();
    Client client(port);
    client.command(versioned({{"op", "system_info"}}));
    client.command(versioned({{"op", "sleep"}}));  // the first record is traced by now
    const std::string trace = traceText();
    KZ::traceManageRequest(json{{"config_set", {{"AIServer", 0}}}});
    for (const std::string& host : KZ::CoreSystem::instance()->statusReporter()->hosts()) {
        EXPECT_EQ(host.find(":" + std::to_string(port)), std::string::npos) << host;
    }
    char machine[256] = {};
    ::gethostname(machine, sizeof(machine) - 1);
    EXPECT_NE(trace.find(std::string(R"("host":")") + machine + "\""), std::string::npos) << trace;
}

}  // namespace
