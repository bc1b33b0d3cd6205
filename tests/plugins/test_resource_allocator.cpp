// The resource allocator's registry: device types from the fixture plug-ins
// plus the built-in DUMMY type, lookups, agents, model support, and a
// construction that fails part-way (system information is in
// test_system_info.cpp: it takes the machine-wide device locks).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/kz_resource_allocator.h"
#include "Core/kz_runtime_agent_if.h"
#include "Utilities/kz_exception.h"
#include "plugin_test_support.h"
#include "tests/support/kz_test_support.h"

namespace {

using KZ::CoreResourceAllocator;
using KZ::DeviceTypeIndex;
using KZ::json;

// Raises a KZException with this id whose text contains fragment.
template <typename Action>
void expectKZError(Action&& action, KZ::KZErrorID id, const std::string& fragment)
{
    // Reaching ADD_FAILURE means the action returned. An exception of another type is not caught
    // here and fails the test through GoogleTest, which reports it.
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << fragment;
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), id) << error.what();
        EXPECT_NE(std::string(error.what()).find(fragment), std::string::npos) << error.what();
    }
}

TEST(ResourceAllocator, WithoutPluginsOnlyTheDummyTypeExists)
{
    const kzt::AllowedPlugins none("");
    CoreResourceAllocator allocator;
    const DeviceTypeIndex dummy{0};
    const KZ::RuntimeDeviceType type = allocator.deviceTypeInfoGet(dummy);
    EXPECT_EQ(type.m_runtime_agent, "DUMMY");
    EXPECT_EQ(type.m_device_name, "DUMMY");
    EXPECT_EQ(type.m_device_count, 3);
    EXPECT_EQ(type.m_traits.to_ullong(), 0x8000u);
    EXPECT_EQ(allocator.deviceCount(dummy), 3u);

    // Index 1 is one past the single type. The lookups answer it with false, 0, null or empty
    // names, while deviceTypeInfoGet() throws, so a caller must check the index before asking for
    // the type's details.
    const DeviceTypeIndex invalid{1};
    EXPECT_FALSE(allocator.deviceTypeValid(invalid));
    EXPECT_EQ(allocator.deviceCount(invalid), 0u);
    EXPECT_EQ(allocator.deviceVectorGet(invalid), nullptr);
    EXPECT_EQ(allocator.deviceNameFromType(invalid), (std::pair<std::string, std::string>()));
    expectKZError([&] { allocator.deviceTypeInfoGet(invalid); }, KZ::ERR_INCORRECT_PARAMETER,
                  "CoreResourceAllocator: not supported device type 1");
}

TEST(ResourceAllocator, DummyTraitsAddBit15ToTheConstructorArgument)
{
    const kzt::AllowedPlugins none("");
    const CoreResourceAllocator allocator(KZ::RuntimeDeviceType::Traits(0x4));
    // The argument's 0x4 is combined with bit 15, 0x8000, giving 0x8004.
    EXPECT_EQ(allocator.deviceTypeInfoGet(DeviceTypeIndex{0}).m_traits.to_ullong(), 0x8004u);
}

TEST(ResourceAllocator, TypeLookupByName)
{
    const kzt::AllowedPlugins allowed("kzt_sync kzt_async");
    CoreResourceAllocator allocator;
    struct Case {
        const char* agent;
        const char* device;
        uint64_t index;
    };
    // Plug-in types take the first indexes in load order, A1, S1, S0, and the built-in type
    // follows at 3. With four types in total, a failed lookup returns 4, one past the last, an
    // index that names no type.
    const Case cases[] = {
        {"KZTASYNC", "A1", 0}, {"KZTSYNC", "S1", 1}, {"KZTSYNC", "S0", 2}, {"DUMMY", "DUMMY", 3},
        {"Q3V", "DUMMY", 3},   // any agent with device DUMMY finds the built-in type
        {"KZTSYNC", "A1", 4},  // no type has this pair
        {"Q3V", "CPU", 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allocator.deviceTypeFromName(c.agent, c.device).m_index, c.index) << c.agent << "/" << c.device;
    }
    // The pair holds the device first and the agent second, the reverse of the arguments of
    // deviceTypeFromName().
    EXPECT_EQ(allocator.deviceNameFromType(DeviceTypeIndex{1}), (std::pair<std::string, std::string>("S1", "KZTSYNC")));
}

TEST(ResourceAllocator, OneNamedMutexPerDevice)
{
    const kzt::AllowedPlugins allowed("kzt_sync");
    CoreResourceAllocator allocator;
    // The pointer is dereferenced directly, so the index must be a valid one, here 0 to 2:
    // deviceVectorGet() gives null for an invalid index, but an empty vector for a valid type
    // without devices.
    const auto names = [&](uint64_t index) {
        std::vector<std::string> result;
        for (const KZ::InterprocessMutex& mutex : *allocator.deviceVectorGet(DeviceTypeIndex{index})) {
            result.push_back(mutex.name());
        }
        return result;
    };
    // The name is built from agent, device and the device's number counted from 0, so S1 with its
    // two devices gets _0 and _1.
    const std::vector<std::string> sync = {"kz_mutex_KZTSYNC-S1_0", "kz_mutex_KZTSYNC-S1_1"};
    const std::vector<std::string> dummy = {"kz_mutex_DUMMY-DUMMY_0", "kz_mutex_DUMMY-DUMMY_1",
                                            "kz_mutex_DUMMY-DUMMY_2"};
    EXPECT_EQ(names(0), sync);
    EXPECT_TRUE(names(1).empty());  // a type without devices has no mutexes
    EXPECT_EQ(names(2), dummy);

    allocator.deviceEnumerate();  // rebuilding gives the same table
    EXPECT_EQ(names(0), sync);
    EXPECT_EQ(names(2), dummy);
}

TEST(ResourceAllocator, ModelSupportedByDeviceChoice)
{
    const kzt::AllowedPlugins allowed("kzt_sync");
    const CoreResourceAllocator allocator;
    struct Case {
        const char* document;
        bool expected;
    };
    // The agent and device pair needs a type that is present and has at least one device, which is
    // why S1 passes and S0 does not. SupportedDeviceTypes is a comma-separated list of
    // agent/device entries, and one match is enough: in "OTHER/S0, KZTSYNC/S1" the second entry
    // decides.
    const Case cases[] = {
        {R"({"DEVICE":[{"RuntimeAgent":"KZTSYNC","DeviceType":"S1"}]})", true},
        {R"({"DEVICE":[{"RuntimeAgent":"KZTSYNC","DeviceType":"S0"}]})", false},  // no devices
        {R"({"DEVICE":[{"RuntimeAgent":"DUMMY","DeviceType":"DUMMY"}]})", true},
        {R"({"DEVICE":[{"RuntimeAgent":"KZTSYNC","DeviceType":"S9"}]})", false},
        {R"({"MODEL_PARAMETERS":[{}]})", false},  // defaults Q3V/CPU, not on this host
        {R"({})", false},
        // The model's list names a type: it matches even when the type has no devices.
        {R"({"DEVICE":[{"RuntimeAgent":"X","DeviceType":"Y","SupportedDeviceTypes":"KZTSYNC/S0"}]})", true},
        {R"({"DEVICE":[{"RuntimeAgent":"X","DeviceType":"Y","SupportedDeviceTypes":"OTHER/S0, KZTSYNC/S1"}]})", true},
        {R"({"DEVICE":[{"RuntimeAgent":"X","DeviceType":"Y","SupportedDeviceTypes":"OTHER/Z"}]})", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allocator.modelSupported(json::parse(c.document)), c.expected) << c.document;
    }
}

TEST(ResourceAllocator, DummyAgentsAndTheSimulatedFailure)
{
    const kzt::AllowedPlugins none("");
    const CoreResourceAllocator allocator;
    const DeviceTypeIndex dummy{0};
    EXPECT_NE(allocator.createRuntimeAgent(dummy, "/models/any.bin"), nullptr);
    // The dummy agent treats the path FAIL as a request to throw from its constructor.
    expectKZError([&] { allocator.createRuntimeAgent(dummy, "FAIL"); }, KZ::ERR_SIMULATED, "Simulated error");
    expectKZError([&] { allocator.createRuntimeAgent(DeviceTypeIndex{7}, "x"); }, KZ::ERR_INCORRECT_PARAMETER,
                  "CoreResourceAllocator: not supported device type 7");
}

TEST(ResourceAllocator, PluginAgentIsMadeAndFreedByItsPlugin)
{
    const kzt::FixtureEvents events;
    const kzt::AllowedPlugins allowed("kzt_sync");
    const CoreResourceAllocator allocator;
    {
        // The inner block ends the agent's life before the counts below are checked and before the
        // allocator goes. The agent's code lives in the plug-in, so it must not outlive the
        // allocator, which unloads the library.
        std::unique_ptr<KZ::RuntimeAgentIf> agent = allocator.createRuntimeAgent(DeviceTypeIndex{0}, "/m/a.bin");
        ASSERT_NE(agent, nullptr);
        EXPECT_EQ(events.count("sync: create /m/a.bin"), 1u);
        EXPECT_EQ(events.count("sync: free"), 0u);
    }
    EXPECT_EQ(events.count("sync: free"), 1u);
    EXPECT_EQ(events.count("sync: agent destroyed /m/a.bin"), 1u);

    // The fixture makes no agent for this path, and the allocator reports that as an error instead
    // of returning null.
    expectKZError([&] { allocator.createRuntimeAgent(DeviceTypeIndex{0}, "NULL"); }, KZ::ERR_OPERATION_FAILED,
                  "Fail to create runtime agent for device KZTSYNC/S1");
    EXPECT_EQ(events.count("sync: free"), 1u);  // nothing to free for a failed creation
}

TEST(ResourceAllocator, TypeWithoutAgentFactoryGetsDummyAgents)
{
    const kzt::FixtureEvents events;
    const kzt::AllowedPlugins allowed("kzt_noagent");
    const CoreResourceAllocator allocator;
    EXPECT_NE(allocator.createRuntimeAgent(DeviceTypeIndex{0}, "/m/b.bin"), nullptr);
    // The simulated error belongs to the dummy agent, so it shows which kind of agent was made.
    expectKZError([&] { allocator.createRuntimeAgent(DeviceTypeIndex{0}, "FAIL"); }, KZ::ERR_SIMULATED,
                  "Simulated error");
    // The plug-in does export a free function, but an agent it did not create must not be passed
    // to it.
    EXPECT_EQ(events.count("noagent: free"), 0u);
}

TEST(ResourceAllocator, DestructionUnloadsThePlugins)
{
    const kzt::FixtureEvents events;
    const kzt::AllowedPlugins allowed("kzt_sync");
    {
        // The events and the allowed value are declared outside the block so that they outlast the
        // allocator, whose destructor runs the cleanup being counted.
        const CoreResourceAllocator allocator;
        EXPECT_TRUE(kzt::isLoaded(kzt::fixturePath("kzt_sync")));
    }
    EXPECT_FALSE(kzt::isLoaded(kzt::fixturePath("kzt_sync")));
    EXPECT_EQ(events.count("sync: cleanup"), 1u);
}

TEST(ResourceAllocator, FailedConstructionLeavesNoPluginLoaded)
{
    // kzt_badname reports a device name that no shared-memory object can
    // carry, so opening its device mutex fails after both plug-ins loaded.
    const kzt::FixtureEvents events;
    const kzt::AllowedPlugins allowed("kzt_sync kzt_badname");
    // C++ does not run the destructor of an object whose constructor throws, so the unloading has
    // to come from the constructor or from members already built. Without it both libraries would
    // stay loaded with no owner.
    EXPECT_THROW(CoreResourceAllocator allocator, std::runtime_error);
    EXPECT_FALSE(kzt::isLoaded(kzt::fixturePath("kzt_sync")));
    EXPECT_FALSE(kzt::isLoaded(kzt::fixturePath("kzt_badname")));
    EXPECT_EQ(events.count("sync: cleanup"), 1u);
    EXPECT_EQ(events.count("badname: cleanup"), 1u);
}

}  // namespace
