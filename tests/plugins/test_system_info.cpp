// The allocator's system information: the devices of every type, each
// plug-in's status, a plug-in whose status fails. Reading it holds all of a
// type's devices for a moment, through the machine-wide device locks, so these
// tests run with the other tests that take them, never beside them.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "Core/kz_resource_allocator.h"
#include "plugin_test_support.h"
#include "tests/support/kz_test_support.h"
#include "tests/support/kz_utf8_check.h"

namespace {

using KZ::CoreResourceAllocator;
using KZ::DeviceTypeIndex;
using KZ::json;

TEST(SystemInfo, WithTheDummyTypeOnly)
{
    const kzt::AllowedPlugins none("");
    CoreResourceAllocator allocator;
    const json expected = {{"Software Version", "1.4.0"},
                           {"Devices", {{"DUMMY/DUMMY", {{{"@Index", 0u}}, {{"@Index", 1u}}, {{"@Index", 2u}}}}}}};
    EXPECT_EQ(allocator.systemInfo(), expected);
}

TEST(SystemInfo, AsksThePluginsForTheirDevices)
{
    const kzt::FixtureEvents events;
    const kzt::AllowedPlugins allowed("kzt_sync kzt_async kzt_noagent");
    CoreResourceAllocator allocator;
    const json info = allocator.systemInfo();
    const json& devices = info.at("Devices");
    EXPECT_EQ(devices.size(), 4u) << info.dump();  // KZTSYNC/S0 has no devices and is left out
    EXPECT_FALSE(devices.contains("KZTSYNC/S0"));
    EXPECT_EQ(devices.at("KZTSYNC/S1"),
              json::parse(R"([{"@Index":0,"Fixture":"sync"},{"@Index":1,"Fixture":"sync"}])"));
    EXPECT_EQ(devices.at("KZTASYNC/A1").size(), 2u);
    EXPECT_EQ(devices.at("KZTNOAGENT/N1").size(), 1u);
    EXPECT_EQ(devices.at("DUMMY/DUMMY").size(), 3u);
    EXPECT_EQ(events.count("sync: status S1"), 1u);
    EXPECT_EQ(events.count("sync: text freed"), 1u);
    EXPECT_EQ(events.count("async: text freed"), 1u);
}

// One plug-in whose status cannot be read hides no other device; a status
// with bytes that are no UTF-8 is repaired, so the document can be written.
TEST(SystemInfo, KeepsAPluginsFailureInItsOwnEntry)
{
    const kzt::AllowedPlugins allowed("kzt_sync kzt_async");
    const kztest::ScopedEnv failing("KZT_STATUS_THROW", std::string("sync"));
    const kztest::ScopedEnv latin1("KZT_STATUS_LATIN1", std::string("async"));
    CoreResourceAllocator allocator;
    const json info = allocator.systemInfo();
    const json& devices = info.at("Devices");
    ASSERT_TRUE(devices.at("KZTSYNC/S1").is_object()) << info.dump();
    EXPECT_NE(devices.at("KZTSYNC/S1").at("error").get<std::string>().find("the status of fixture sync cannot be read"),
              std::string::npos);
    EXPECT_EQ(devices.at("KZTASYNC/A1"), json::parse("[{\"@Index\":0,\"Fixture\":\"caf\xEF\xBF\xBD async\"}]"));
    EXPECT_EQ(devices.at("DUMMY/DUMMY").size(), 3u);
    EXPECT_TRUE(kztest::validUtf8(info.dump(-1, ' ', false, json::error_handler_t::strict)));
    // The failed plug-in's devices were given back.
    const DeviceTypeIndex sync = allocator.deviceTypeFromName("KZTSYNC", "S1");
    EXPECT_TRUE(allocator.deviceLock(sync, 0b11, 0));
    allocator.deviceUnlock(sync, 0b11);
}

}  // namespace
