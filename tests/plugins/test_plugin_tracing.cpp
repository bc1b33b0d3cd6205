// The host lends its tracing facility to the plug-ins it loads: their trace
// groups join the host's registry while they are loaded and leave it when they
// are unloaded, and the host traces what it loads and skips.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Core/kz_plugin_host.h"
#include "Utilities/kz_trace.h"
#include "plugin_test_support.h"

namespace {

using KZTrace::TracingFacility;

// A null argument asks for the facility in use without handing over another. The host's copy of
// the function is called here, the plug-in's copy in facilityOfPlugin().
TracingFacility* hostFacility()
{
    return ::manageTracingFacility(nullptr).first;
}

// Counts matches instead of searching for one, so a test can tell a group registered twice from
// one registered once.
size_t hostGroupCount(const std::string& name)
{
    const auto groups = hostFacility()->groups().groups();
    return static_cast<size_t>(std::count_if(groups.begin(), groups.end(), [&](const auto& group) {
        return name == group.name;
    }));
}

// The facility a loaded fixture posts into.
TracingFacility* facilityOfPlugin(const std::string& path)
{
    // RTLD_NOLOAD yields a handle just for a library that is already loaded, so the query cannot
    // load it itself. The handle adds a reference, which the dlclose below returns; without that
    // the library would stay mapped after the host unloads it.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return nullptr;
    }
    using Manage = KZTrace::TracingFacilityPair (*)(TracingFacility*);
    const auto manage = reinterpret_cast<Manage>(::dlsym(handle, "manageTracingFacility"));
    TracingFacility* facility = manage != nullptr ? manage(nullptr).first : nullptr;
    ::dlclose(handle);
    return facility;
}

// Everything the host's facility has written so far.
std::string hostTraceText()
{
    // Posted traces may still be waiting to be written, so the flush has to come before the read.
    hostFacility()->flushAndWait();
    return kzt::fileRead(hostFacility()->ownFileName());
}

// What the host's trace file gained since construction.
class TraceWatch {
public:
    TraceWatch() : m_offset(hostTraceText().size()) {}
    // Works while the file grows: substr throws std::out_of_range if the file has become shorter
    // than the offset, so a watch must not span a reopen of the trace file.
    std::string text() const { return hostTraceText().substr(m_offset); }

private:
    size_t m_offset;
};

// Sets the host's trace configuration for the rest of the process.
void hostTraceConfigure(const std::string& lines)
{
    const std::filesystem::path path = KZTrace::TraceGroupsRegistry::configPath();
    std::filesystem::create_directories(path.parent_path());
    // Truncates the file, so a call replaces the whole configuration. The temporary stream closes
    // at the end of this statement, and loadConfig() then reads complete contents.
    std::ofstream(path) << lines;
    hostFacility()->groups().loadConfig();
}

// Raises the host's plug-in group to a level for the test's duration.
class PluginGroupLevel {
public:
    // exchange() stores the new level and returns the old one in one step, which the destructor
    // puts back.
    explicit PluginGroupLevel(uint32_t level) : m_old(__kz_trace_CoreRuntimePlugins.exchange(level)) {}
    ~PluginGroupLevel() { __kz_trace_CoreRuntimePlugins.store(m_old); }

private:
    uint32_t m_old;
};

TEST(PluginTracing, PluginGroupsJoinTheHostRegistryWhileLoaded)
{
    const kzt::AllowedPlugins allowed("kzt_sync kzt_async");
    KZ::LoadedPlugins handles;
    KZ::loadPlugins(handles);
    EXPECT_EQ(hostGroupCount("Kzt_sync"), 1u);
    EXPECT_EQ(hostGroupCount("Kzt_async"), 1u);
    EXPECT_EQ(facilityOfPlugin(kzt::fixturePath("kzt_sync")), hostFacility());

    KZ::unloadPlugins(handles);
    EXPECT_EQ(hostGroupCount("Kzt_sync"), 0u);
    EXPECT_EQ(hostGroupCount("Kzt_async"), 0u);
}

TEST(PluginTracing, FailedPluginTakesItsGroupsBack)
{
    const kzt::AllowedPlugins allowed("kzt_throws");
    KZ::LoadedPlugins handles;
    KZ::loadPlugins(handles);
    EXPECT_EQ(hostGroupCount("Kzt_throws"), 0u);
    // Because the library can still run code, it has to be back on its own facility once the host
    // gives it up.
    TracingFacility* own = facilityOfPlugin(kzt::fixturePath("kzt_throws"));  // it stays loaded
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, hostFacility());
}

TEST(PluginTracing, PluginWithoutDeviceTypesIsNotLentTracing)
{
    const kzt::AllowedPlugins allowed("kzt_nocount");
    KZ::LoadedPlugins handles;
    KZ::loadPlugins(handles);
    EXPECT_EQ(hostGroupCount("Kzt_nocount"), 0u);
    EXPECT_NE(facilityOfPlugin(kzt::fixturePath("kzt_nocount")), hostFacility());
    KZ::unloadPlugins(handles);
}

TEST(PluginTracing, LendingTwiceRegistersAGroupOnce)
{
    KZ::SharedLibraryHandler library(kzt::fixturePath("kzt_zero"));
    ASSERT_NE(library.m_handle, nullptr);
    KZ::tracingConfigure(library, true);
    KZ::tracingConfigure(library, true);
    EXPECT_EQ(hostGroupCount("Kzt_zero"), 1u);
    // One call with false undoes two with true: lending is a state, not a count.
    KZ::tracingConfigure(library, false);
    EXPECT_EQ(hostGroupCount("Kzt_zero"), 0u);
    EXPECT_NE(facilityOfPlugin(kzt::fixturePath("kzt_zero")), hostFacility());
}

TEST(PluginTracing, ConfiguredPluginGroupsAreAnnouncedAndTraceIntoTheHostFileUntilUnloaded)
{
    // The odd case of kzt_SYNC shows that group names in the configuration match without regard to
    // case: the group itself is called Kzt_sync.
    hostTraceConfigure("kzt_SYNC = detailed\nKzt_async = none\n");
    const TraceWatch trace;
    const kzt::AllowedPlugins allowed("kzt_sync kzt_async");
    KZ::LoadedPlugins handles;
    KZ::loadPlugins(handles);
    KZ::unloadPlugins(handles);
    const std::string text = trace.text();

    EXPECT_NE(text.find("Enabled trace groups from plugin 'kzt_sync':\n"
                        "  Kzt_sync                         = Detailed\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Enabled trace groups from plugin 'kzt_async'"), std::string::npos);
    EXPECT_NE(text.find("KztFixture::count: fixture sync"), std::string::npos);  // the plug-in's own point
    EXPECT_EQ(text.find("KztFixture::count: fixture async"), std::string::npos);
    // Posted while the plug-in cleaned up: written before the library closed.
    EXPECT_NE(text.find("KztFixture::cleanup: runtime released"), std::string::npos);
}

TEST(PluginTracing, SkippedPrefixesAreTraced)
{
    const TraceWatch trace;
    const kzt::AllowedPlugins allowed("kzt_zero");
    KZ::LoadedPlugins handles;
    KZ::loadPlugins(handles);
    KZ::unloadPlugins(handles);
    const std::string text = trace.text();
    EXPECT_NE(text.find("Skipping plugin as it is not allowed by KZ_PLUGINS_ALLOWED:: kzt_sync"), std::string::npos)
        << text;
    // The search text includes the end of the skip message, so other mentions of kzt_zero in the
    // trace do not count.
    EXPECT_EQ(text.find("KZ_PLUGINS_ALLOWED:: kzt_zero"), std::string::npos);
}

TEST(PluginTracing, LoadOrderIsTracedAtLevelFull)
{
    const TraceWatch trace;
    // Has to be raised before loadPlugins(), which is where the load order is traced.
    const PluginGroupLevel full(KZTrace::lvlFull);
    const kzt::AllowedPlugins allowed("kzt_ver");
    KZ::LoadedPlugins handles;
    KZ::loadPlugins(handles);
    KZ::unloadPlugins(handles);
    // Index 0 is the candidate tried first. The two lower versions are listed as well, although
    // 1.10 opens and they are not loaded.
    const std::string expected = "CoreRuntimePlugins::PluginLoadOrder: plugin prefix='kzt_ver' versions=3"
                                 " | [0] version='1.10' path='" + kzt::fixturePath("kzt_ver--1.10") + "'" +
                                 " | [1] version='1.2' path='" + kzt::fixturePath("kzt_ver--1.2") + "'" +
                                 " | [2] version='' path='" + kzt::fixturePath("kzt_ver") + "'";
    const std::string text = trace.text();
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_NE(text.find("CoreRuntimePlugins::loadPlugin"), std::string::npos);
}

TEST(PluginTracing, StatisticsAndOpenScopesOutliveAnUnloadedPlugin)
{
    hostTraceConfigure("__TraceStatisticsEnable = yes\nkzt_sync = basic\n");
    // Set before loading, so that the fixture leaves a scope open when the host unloads it.
    const kztest::ScopedEnv open_scope("KZT_FIXTURE_OPEN_SCOPE", std::string("1"));
    {
        const kzt::AllowedPlugins allowed("kzt_sync");
        KZ::LoadedPlugins handles;
        KZ::loadPlugins(handles);
        KZ::unloadPlugins(handles);  // the library and its texts are gone
    }
    ASSERT_FALSE(kzt::isLoaded(kzt::fixturePath("kzt_sync")));
    // This thread's innermost open scope is the plug-in's: an exit of that
    // name compares with it, and closes it.
    hostFacility()->traceDo(TracingFacility::ScopeExit, "KztFixture::leftOpen", KZTrace::lvlBasic, nullptr, 0);
    hostFacility()->flushAndWait();
    // Saved before the reopen: the closed file is found afterwards under this name with the
    // extension .bak.
    const std::string closed_file = hostFacility()->ownFileName();
    hostFacility()->reopenAndWait();  // the closed file ends with its statistics
    // The configuration outlasts the test, so statistics are turned off again for later ones.
    hostTraceConfigure("__TraceStatisticsEnable = no\n");

    const std::string text = kzt::fileRead(std::filesystem::path(closed_file).replace_extension(".bak").string());
    const size_t statistics = text.find("--------------Statistics--------------");
    ASSERT_NE(statistics, std::string::npos) << text;
    // Searching from the heading keeps ordinary trace lines with the same names from satisfying
    // the check. Both names come from a library that is closed, so the host must hold its own
    // copies by now.
    EXPECT_NE(text.find("KztFixture::typeCount = [", statistics), std::string::npos) << text.substr(statistics);
    EXPECT_NE(text.find("KztFixture::leftOpen = [", statistics), std::string::npos) << text.substr(statistics);
    EXPECT_EQ(text.find("?\\ KztFixture::leftOpen"), std::string::npos) << "the exit matched the open scope";
}

}  // namespace
