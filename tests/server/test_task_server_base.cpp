// What both task servers share: the announced host name, the local-client
// check, the factory and sending to a server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "Core/kz_task_server.h"
#include "Utilities/kz_exception.h"
#include "tests/support/kz_test_support.h"

namespace {

std::string machineName()
{
    char name[256] = {};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

TEST(TaskServerBase, HostNameComesFromTheSettingEvenWhenEmpty)
{
    {
        kztest::ScopedEnv empty("KZ_SERVER_HOSTNAME", std::string());
        EXPECT_EQ(KZ::CoreTaskServer::getHostname(true), "");
        EXPECT_EQ(KZ::CoreTaskServer::getHostname(false), "");
    }
    {
        kztest::ScopedEnv named("KZ_SERVER_HOSTNAME", std::string("edge7"));
        EXPECT_EQ(KZ::CoreTaskServer::getHostname(true), "edge7");
        EXPECT_EQ(KZ::CoreTaskServer::getHostname(false), "edge7");
    }
    kztest::ScopedEnv unset("KZ_SERVER_HOSTNAME", std::nullopt);
    EXPECT_EQ(KZ::CoreTaskServer::getHostname(true), "");
    EXPECT_EQ(KZ::CoreTaskServer::getHostname(false), machineName());
}

TEST(TaskServerBase, OnlyTheLoopbackAddressPassesTheLocalCheck)
{
    const struct {
        const char* address;
        bool local;
    } cases[] = {{"127.0.0.1", true},    {"::1", true},           {"::ffff:127.0.0.1", true},
                 {"192.168.1.20", false}, {"127.0.0.2", false},    {"127.0.0.12", false},
                 {"10.127.0.1", false},   {"::ffff:10.0.0.1", false}, {"", false}, {"junk127.0.0.1", false}};
    for (const auto& c : cases) {
        if (c.local) {
            EXPECT_NO_THROW(KZ::CoreTaskServer::checkRemote(c.address, "shutdown")) << c.address;
            continue;
        }
        try {
            KZ::CoreTaskServer::checkRemote(c.address, "shutdown");
            ADD_FAILURE() << c.address << " passed";
        } catch (const KZException& error) {
            EXPECT_EQ(error.id(), KZ::ERR_NOT_SUPPORTED) << c.address;
            EXPECT_NE(std::string(error.what()).find("Server shutdown from remote client is prohibited"),
                      std::string::npos)
                << error.what();
        }
    }
}

TEST(TaskServerBase, UnknownKindsMakeNoServerAndSendNothing)
{
    EXPECT_EQ(KZ::CoreTaskServer::create(static_cast<KZ::ServerType>(3), 0, false, "."), nullptr);
    std::string response = "untouched";
    // Port 1 has no listener: a kind that tried to connect would raise.
    EXPECT_FALSE(KZ::CoreTaskServer::sendToServer(KZ::ServerType::Http, "{}", &response, "127.0.0.1", 1));
    EXPECT_FALSE(KZ::CoreTaskServer::sendToServer(static_cast<KZ::ServerType>(7), "{}", &response, "127.0.0.1", 1));
    EXPECT_EQ(response, "untouched");
}

TEST(TaskServerBase, SendingToNoServerRaisesTheSocketError)
{
    EXPECT_THROW(KZ::CoreTaskServer::sendToServer(KZ::ServerType::Asio, "{}", nullptr, "127.0.0.1", 1),
                 std::system_error);
}

}  // namespace
