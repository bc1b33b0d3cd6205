// The plug-in host: which fixture libraries it loads, what it logs for those
// it skips, the descriptors it returns and how it unloads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Core/kz_plugin_host.h"
#include "plugin_test_support.h"

namespace {

using kzt::fixturePath;
using kzt::isLoaded;

// Loads under a KZ_PLUGINS_ALLOWED value and unloads at the end of the test.
class PluginsUnderTest {
public:
    explicit PluginsUnderTest(const std::string& allowed) : m_allowed(allowed), m_descriptors(KZ::loadPlugins(m_handles)) {}
    // The body runs before the members are destroyed, so the libraries close while the allowed
    // value is still in place. The entry points in m_descriptors must not be called after that.
    ~PluginsUnderTest() { KZ::unloadPlugins(m_handles); }

    // Joins agent and device as "agent/device" and keeps the host's order, so comparing the result
    // also checks the order in which the types were returned.
    std::vector<std::string> typeNames() const
    {
        std::vector<std::string> names;
        for (const KZ::RuntimeDeviceDescriptor& type : m_descriptors) {
            names.push_back(type.m_runtime_agent + "/" + type.m_device_name);
        }
        return names;
    }
    const std::vector<KZ::RuntimeDeviceDescriptor>& descriptors() const { return m_descriptors; }
    KZ::LoadedPlugins& handles() { return m_handles; }

private:
    // Members are initialized in declaration order: the allowed value must be set and the handle
    // list constructed before loadPlugins() runs in the initializer of m_descriptors. Moving
    // m_descriptors up would load under another value and through a list not yet constructed.
    kzt::AllowedPlugins m_allowed;
    KZ::LoadedPlugins m_handles;
    std::vector<KZ::RuntimeDeviceDescriptor> m_descriptors;
};

using Names = std::vector<std::string>;

// Versions compare by their numeric parts, so 1.10 beats 1.2 although it sorts lower as text, and
// a file without a version ranks below both.
TEST(PluginHost, HighestVersionOfAPrefixIsLoadedAlone)
{
    const PluginsUnderTest plugins("kzt_ver");
    EXPECT_EQ(plugins.typeNames(), Names{"KZTVER/V1_10"});
    EXPECT_TRUE(isLoaded(fixturePath("kzt_ver--1.10")));
    EXPECT_FALSE(isLoaded(fixturePath("kzt_ver--1.2")));
    EXPECT_FALSE(isLoaded(fixturePath("kzt_ver")));
}

TEST(PluginHost, EveryVersionOfATfliteDelegateIsKeptHighestFirst)
{
    PluginsUnderTest plugins("kzt_tflite");
    // The extra parentheses keep the comma inside the braces from splitting the macro argument; a
    // list of one name does not need them.
    EXPECT_EQ(plugins.typeNames(), (Names{"KZTTFLITE/T2", "KZTTFLITE/T1"}));
    EXPECT_EQ(plugins.handles().size(), 2u);
}

TEST(PluginHost, LowerVersionIsTriedWhenTheHighestDoesNotOpen)
{
    const kzt::LogWatch log;
    const PluginsUnderTest plugins("kzt_fallback");
    EXPECT_EQ(plugins.typeNames(), Names{"KZTFALLBACK/F1"});
    // The expected text stops at the opening quote because what dlerror reports is the dynamic
    // linker's own wording and varies between systems.
    EXPECT_TRUE(log.contains("Failed to load plugin library '" + fixturePath("kzt_fallback--2") + "'; dlerror: '"));
}

TEST(PluginHost, DirectoryNamedLikeAPluginIsLoggedAsUnopenable)
{
    const kzt::LogWatch log;
    const PluginsUnderTest plugins("kzt_dir");
    EXPECT_TRUE(plugins.descriptors().empty());
    EXPECT_TRUE(log.contains("Failed to load plugin library '" + fixturePath("kzt_dir") + "'; dlerror: '"));
}

TEST(PluginHost, FilesWithOtherExtensionsAreNotConsidered)
{
    const kzt::LogWatch log;
    const kzt::FixtureEvents events;
    const PluginsUnderTest plugins("kzt_ignored");
    EXPECT_TRUE(plugins.descriptors().empty());
    // A file that was tried and did not open would be logged with its path, as in the directory
    // test, so silence shows that it was passed over before opening.
    EXPECT_FALSE(log.contains("kzt_ignored"));
}

TEST(PluginHost, AllowedFilterSelectsPrefixesInPrefixOrder)
{
    struct Case {
        const char* allowed;
        Names types;
    };
    // The first value names kzt_sync before kzt_async, yet A1 comes first: the order is that of
    // the prefixes, not of the value. Within a plug-in its own type order stays, S1 before S0.
    const Case cases[] = {
        {"kzt_sync,kzt_async", {"KZTASYNC/A1", "KZTSYNC/S1", "KZTSYNC/S0"}},
        {"kzt_sync", {"KZTSYNC/S1", "KZTSYNC/S0"}},
        {"kzt_syn", {}},  // the prefix must occur in the value, not the reverse
        {"", {}},
    };
    for (const Case& c : cases) {
        const PluginsUnderTest plugins(c.allowed);
        EXPECT_EQ(plugins.typeNames(), c.types) << "KZ_PLUGINS_ALLOWED=" << c.allowed;
        EXPECT_EQ(isLoaded(fixturePath("kzt_tarn")), false);
    }
}

TEST(PluginHost, DescriptorsCarryThePluginsEntryPoints)
{
    const PluginsUnderTest plugins("kzt_sync kzt_tarn");
    ASSERT_EQ(plugins.typeNames(), (Names{"KZTSYNC/S1", "KZTSYNC/S0", "Q3V/TARN1"}));
    const KZ::RuntimeDeviceDescriptor& sync = plugins.descriptors()[0];
    EXPECT_EQ(sync.m_device_count, 2);
    EXPECT_EQ(sync.m_traits.to_ullong(), 0u);
    EXPECT_NE(sync.m_create_runtime_agent, nullptr);
    EXPECT_NE(sync.m_free_runtime_agent, nullptr);
    EXPECT_NE(sync.m_get_device_status, nullptr);
    EXPECT_NE(sync.m_free_device_status, nullptr);
    EXPECT_EQ(sync.m_device_ctrl, nullptr);
    EXPECT_EQ(plugins.descriptors()[1].m_device_count, 0);  // kept although it has no devices
    EXPECT_NE(plugins.descriptors()[2].m_device_ctrl, nullptr);
}

TEST(PluginHost, AsynchronousPluginReportsItsTraits)
{
    const PluginsUnderTest plugins("kzt_async");
    ASSERT_EQ(plugins.descriptors().size(), 1u);
    // The three lowest bits are set (7 = 0b111), against 0 for kzt_sync; selfArbitrating() holds
    // for this combination.
    EXPECT_EQ(plugins.descriptors()[0].m_traits.to_ullong(), 7u);
    EXPECT_TRUE(plugins.descriptors()[0].selfArbitrating());
}

TEST(PluginHost, PluginWhoseRuntimeThrowsIsSkippedAndTheOthersLoad)
{
    const kzt::LogWatch log;
    PluginsUnderTest plugins("kzt_sync kzt_throws");
    EXPECT_EQ(plugins.typeNames(), (Names{"KZTSYNC/S1", "KZTSYNC/S0"}));
    // The list gives up the failed plug-in, so the unload at the end of the test closes just
    // kzt_sync.
    EXPECT_EQ(plugins.handles().size(), 1u);
    EXPECT_TRUE(log.contains("Failed to load plugin " + fixturePath("kzt_throws") +
                             "\nInference runtime kzt_throws does not support multi-process access\n"));
    // Given up, not closed: a half-started runtime may still run code in it.
    EXPECT_TRUE(isLoaded(fixturePath("kzt_throws")));
}

TEST(PluginHost, NegativeTypeCountFailsThePlugin)
{
    const kzt::LogWatch log;
    PluginsUnderTest plugins("kzt_negative");
    EXPECT_TRUE(plugins.handles().empty());
    // The second line is the text of the std::length_error that libstdc++ throws for an oversized
    // vector: used as a size, a negative count turns into a huge unsigned number. The expectation
    // is tied to that library's wording.
    EXPECT_TRUE(log.contains("Failed to load plugin " + fixturePath("kzt_negative") +
                             "\ncannot create std::vector larger than max_size()\n"));
}

TEST(PluginHost, PluginWithoutTypeCountIsKeptWithoutTypes)
{
    const kzt::LogWatch log;
    const kzt::FixtureEvents events;
    PluginsUnderTest plugins("kzt_nocount");
    EXPECT_TRUE(plugins.descriptors().empty());
    // Unlike a negative count, a missing count function does not fail the plug-in: its handle
    // stays in the list and it adds no descriptors.
    EXPECT_EQ(plugins.handles().size(), 1u);
    EXPECT_TRUE(log.contains("Failed to load function 'getNumberOfSupportedDeviceTypes' from plugin '" +
                             fixturePath("kzt_nocount") + "'"));
    EXPECT_TRUE(events.lines().empty());  // nothing of it was called
}

TEST(PluginHost, MissingAgentFactoryIsLoggedAndTypesAreKept)
{
    const kzt::LogWatch log;
    const PluginsUnderTest plugins("kzt_noagent kzt_sync");
    ASSERT_EQ(plugins.typeNames(), (Names{"KZTNOAGENT/N1", "KZTSYNC/S1", "KZTSYNC/S0"}));
    // The null factory is left in the descriptor; the allocator then makes dummy agents for the
    // type.
    EXPECT_EQ(plugins.descriptors()[0].m_create_runtime_agent, nullptr);
    EXPECT_NE(plugins.descriptors()[0].m_free_runtime_agent, nullptr);
    EXPECT_EQ(log.occurrences("Failed to load function 'createRuntimeAgent' from plugin '" +
                              fixturePath("kzt_noagent") + "'"),
              1u);
    EXPECT_FALSE(log.contains("'deviceCtrl'"));  // optional, never logged
}

TEST(PluginHost, PluginWithoutDevicesStaysLoadedAndIsLoggedOnce)
{
    const kzt::LogWatch log;
    const kzt::FixtureEvents events;
    PluginsUnderTest plugins("kzt_zero");
    EXPECT_TRUE(plugins.descriptors().empty());
    EXPECT_EQ(plugins.handles().size(), 1u);
    EXPECT_EQ(log.occurrences("Runtime is installed on the system, but no devices were found for plugin " +
                              fixturePath("kzt_zero") + "\n"),
              1u);
    // A count of 0 does not end the dialogue early: the plug-in's fill function is still called
    // once, with a null array.
    EXPECT_EQ(events.count("zero: fill null 0"), 1u);
}

TEST(PluginHost, HailoPathQuietsTheVendorLogger)
{
    // Starting from "info" shows that the host overwrites a value already in the environment
    // rather than setting it just when absent.
    const kztest::ScopedEnv level("HAILORT_CONSOLE_LOGGER_LEVEL", std::string("info"));
    const PluginsUnderTest plugins("kzt_hailo");
    EXPECT_EQ(plugins.typeNames(), Names{"KZTHAILO/H1"});
    ASSERT_NE(std::getenv("HAILORT_CONSOLE_LOGGER_LEVEL"), nullptr);
    EXPECT_STREQ(std::getenv("HAILORT_CONSOLE_LOGGER_LEVEL"), "critical");
}

TEST(PluginHost, UnloadCleansUpClosesAndEmptiesTheList)
{
    const kzt::FixtureEvents events;
    const kzt::AllowedPlugins allowed("kzt_sync kzt_async");
    KZ::LoadedPlugins handles;
    KZ::loadPlugins(handles);
    ASSERT_EQ(handles.size(), 2u);
    ASSERT_TRUE(isLoaded(fixturePath("kzt_sync")));

    KZ::unloadPlugins(handles);
    EXPECT_TRUE(handles.empty());
    EXPECT_FALSE(isLoaded(fixturePath("kzt_sync")));
    EXPECT_FALSE(isLoaded(fixturePath("kzt_async")));
    EXPECT_EQ(events.count("sync: cleanup"), 1u);
    EXPECT_EQ(events.count("async: cleanup"), 1u);
}

TEST(PluginHost, LoadingThroughAFilledListUnloadsItFirst)
{
    const kzt::FixtureEvents events;
    const kzt::AllowedPlugins allowed("kzt_sync");
    KZ::LoadedPlugins handles;
    KZ::loadPlugins(handles);
    // The second call first cleans up the plug-in from the first (cleanup 1), then loads it again
    // (count 2). The list ends with one handle, not two, and the last unload brings cleanup to 2.
    const std::vector<KZ::RuntimeDeviceDescriptor> again = KZ::loadPlugins(handles);
    EXPECT_EQ(handles.size(), 1u);
    EXPECT_EQ(again.size(), 2u);
    EXPECT_EQ(events.count("sync: cleanup"), 1u);
    EXPECT_EQ(events.count("sync: count"), 2u);
    KZ::unloadPlugins(handles);
    EXPECT_EQ(events.count("sync: cleanup"), 2u);
}

}  // namespace
