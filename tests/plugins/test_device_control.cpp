// Device control: requests without arguments, hosts without the maker's
// Q3V/TARN1 type or without its control entry point, and the plug-in's answer.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "Utilities/kz_client_structs.h"
#include "Core/kz_resource_allocator.h"
#include "Utilities/kz_exception.h"
#include "plugin_test_support.h"

namespace {

using KZ::CoreResourceAllocator;
using KZ::json;

// Sends device control requests through a real allocator and checks the answer, the error or the
// waiting time that results. Each test first restricts the plug-ins by environment variable and
// then constructs the allocator, so the set of loaded fixtures decides the outcome. Requests pass
// from the allocator to the fixture plug-in, which records its calls in an events file that the
// tests read back. The last test adds a forked process that holds the device.
TEST(DeviceControl, RequestWithoutArgsIsAnsweredWithAStatus)
{
    const kzt::AllowedPlugins allowed("kzt_tarn");
    CoreResourceAllocator allocator;
    // Values that are not objects (an array, a string, null) must give the same status as an
    // object lacking "args", not a JSON type error.
    for (const char* request : {R"({})", R"([])", R"("args")", R"({"arg":1})", "null"}) {
        EXPECT_EQ(allocator.deviceCtrl(json::parse(request)), (json{{"status", "No valid args"}})) << request;
    }
}

TEST(DeviceControl, HostWithoutTheTarnTypeRaisesAWarning)
{
    struct Case {
        const char* allowed;
        const char* message;
    };
    const Case cases[] = {
        {"kzt_sync", R"({"status":"device not found"})"},
        {"kzt_plaintarn", R"({"status":"device control not supported"})"},
    };
    for (const Case& c : cases) {
        const kzt::AllowedPlugins allowed(c.allowed);
        CoreResourceAllocator allocator;
        try {
            // The request itself is well formed, so the error depends on the loaded plug-ins
            // alone.
            allocator.deviceCtrl(json{{KZ::DEVCTL::CTRL_ARGS, {{KZ::DEVCTL::CTRL_TYPE, KZ::DEVCTL::CTRL_TYPE_INFO}}}});
            ADD_FAILURE() << "no error with " << c.allowed;
        } catch (const KZException& error) {
            EXPECT_EQ(error.type(), KZ::WARNING);
            EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER);
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(DeviceControl, ArgsGoToTheTarnPluginAndItsAnswerComesBack)
{
    const kzt::FixtureEvents events;
    const kzt::AllowedPlugins allowed("kzt_tarn kzt_sync");
    CoreResourceAllocator allocator;
    const json args = {{KZ::DEVCTL::CTRL_DEV_IDX, 0},
                       {KZ::DEVCTL::CTRL_TYPE, KZ::DEVCTL::CTRL_TYPE_POWER_CONTROL},
                       {KZ::DEVCTL::CTRL_POWER_CONTROL_OP, "set"}};
    // The extra key shows that only the value of "args" is passed on. It appears neither in the
    // recorded call nor in the echo.
    const json answer = allocator.deviceCtrl(json{{"args", args}, {"ignored", true}});
    EXPECT_EQ(answer, (json{{"response", {{"echo", args}, {"fixture", "tarn"}}}}));
    EXPECT_EQ(events.count("tarn: control " + args.dump()), 1u);  // compact text of "args" alone
    EXPECT_EQ(events.count("tarn: text freed"), 1u);
}

TEST(DeviceControl, AnswerThatIsNotJsonIsReleasedAndRaises)
{
    const kzt::FixtureEvents events;
    const kzt::AllowedPlugins allowed("kzt_tarn");
    CoreResourceAllocator allocator;
    try {
        allocator.deviceCtrl(json{{"args", {{"answer_invalid", true}}}});
        ADD_FAILURE() << "no parse error";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_PARSING);
    }
    // The text has to be freed on the error path too, exactly once.
    EXPECT_EQ(events.count("tarn: text freed"), 1u);
    const KZ::DeviceTypeIndex tarn = allocator.deviceTypeFromName("Q3V", "TARN1");
    EXPECT_TRUE(allocator.deviceLock(tarn, 1, 0));  // the device was released
    allocator.deviceUnlock(tarn, 1);
}

TEST(DeviceControl, WaitsForTheTarnDevice)
{
    const kzt::AllowedPlugins allowed("kzt_tarn");
    CoreResourceAllocator allocator;
    const KZ::DeviceTypeIndex tarn = allocator.deviceTypeFromName("Q3V", "TARN1");
    KZ::InterprocessMutex& device = (*allocator.deviceVectorGet(tarn))[0];

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child inherits the interprocess mutex and can therefore hold the device against its
    // parent.
    const pid_t holder = ::fork();
    if (holder == 0) {
        // The result goes through the pipe only after the lock attempt, so the parent cannot start
        // its clock before the device is taken.
        const char taken = device.lock(-1) ? 1 : 0;
        (void)!::write(ready[1], &taken, 1);
        ::usleep(300 * 1000);
        device.unlock();
        ::_exit(0);
    }
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ASSERT_EQ(taken, 1);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(allocator.deviceCtrl(json{{"args", json::object()}}).contains("response"));
    // The device is held for 300 ms after the message. The bound of 200 ms leaves 100 ms for the
    // parent to read it and start the clock.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
