// Trace groups: the configuration file, the registry and level changes.

#include <gtest/gtest.h>

#include <string>

#include "tests/tracing/tracing_test_helpers.h"

using KZTrace::TraceGroupsRegistry;
using KZTrace::TraceLevelVar;

namespace {

// One configuration text, the group to register against it, and the level its variable should then
// have. An expected level of 7 means that no entry applied and the variable was left alone.
struct ConfigCase {
    const char* what;
    const char* file;
    const char* group;
    uint32_t expected_level;
};

}  // namespace

TEST(TraceConfig, LinesOfTheFile)
{
    // These strings must outlive the table below, which keeps only pointers to their characters.
    // The 70-letter name is stored as its first 63, so the group that matches is the one
    // registered under the shortened name.
    const std::string long_name(70, 'g');
    const std::string long_name_cut(63, 'g');
    const std::string long_line = long_name + "=full\n";
    // Three outcomes are told apart: a matching entry with a known word gives 1 to 3, a matching
    // entry with an unknown word gives 0, and no matching entry leaves the 7. So "detailed"
    // followed by a carriage return turns the group off, while a commented line does nothing.
    const ConfigCase cases[] = {
        {"first matching entry wins, names without case", "CoreRuntime=full\ncoreruntime=basic\n", "CoreRuntime", 3},
        {"value with capital, blanks and tabs", "CoreRuntime = \t Detailed \t\n", "CoreRuntime", 2},
        {"carriage return stays in the value", "CoreRuntime=detailed\r\n", "CoreRuntime", 0},
        {"unknown level word", "CoreRuntime=loud\n", "CoreRuntime", 0},
        {"hash comment", "#CoreRuntime=full\n", "CoreRuntime", 7},
        {"semicolon comment", ";CoreRuntime=full\n", "CoreRuntime", 7},
        {"slash comment", "//CoreRuntime=full\n", "CoreRuntime", 7},
        {"line without '='", "CoreRuntime full\n", "CoreRuntime", 7},
        {"one-letter key is long enough", "a=full\n", "a", 3},
        {"one-character line", "a\n", "a", 7},
        {"key keeps its case but matching ignores it", "CORERUNTIME=basic\n", "CoreRuntime", 1},
        {"blanks around the key", "  \tCoreRuntime\t =full\n", "CoreRuntime", 3},
        {"name cut to 63 characters", long_line.c_str(), long_name_cut.c_str(), 3},
        {"last line without newline", "x=1\nCoreRuntime=basic", "CoreRuntime", 1},
    };
    for (const auto& c : cases) {
        // A new home and a new registry for each case, because a registry reads its file only
        // once.
        kztracetest::FreshHome home;
        home.writeConfig(c.file);
        TraceGroupsRegistry registry;
        TraceLevelVar level{7};  // 7: "left alone"
        // Registration itself loads the configuration on first use, so no explicit call is needed
        // here.
        ASSERT_TRUE(registry.registerGroup(&level, c.group)) << c.what;
        EXPECT_EQ(level.load(), c.expected_level) << c.what;
        // A count of 0 means that the file has not been read yet; a file without entries gives the
        // separate value configuredNone.
        EXPECT_NE(registry.configuredCount(), 0u) << c.what << ": the file counts as read";
    }
}

TEST(TraceConfig, SwitchesAreMatchedWithCase)
{
    kztracetest::FreshHome home;
    home.writeConfig(
        "__TraceStatisticsEnable=Yes\n"
        "__TraceImmediateFlush = 1\n"
        "__tracetostdout=true\n");
    TraceGroupsRegistry registry;
    // No group is registered in this test, so the file has to be loaded explicitly.
    registry.loadConfig();
    EXPECT_TRUE(registry.statisticsEnabled());
    EXPECT_TRUE(registry.immediateFlushEnabled());
    // Written in lower case the key is a group entry, not the switch.
    EXPECT_FALSE(registry.stdoutEnabled());
    // The two recognised switches are not counted as entries, which leaves only the lower-case
    // key.
    ASSERT_EQ(registry.configuredCount(), 1u);
    EXPECT_STREQ(registry.configuredEntries()[0].name, "__tracetostdout");
}

TEST(TraceConfig, SwitchValues)
{
    // The value ignores case, unlike the key. "on" is not among the accepted words, and an unknown
    // or empty value leaves the switch off.
    const std::pair<const char*, bool> values[] = {{"yes", true}, {"TRUE", true}, {"1", true},
                                                   {"no", false}, {"on", false},  {"", false}};
    for (const auto& value : values) {
        kztracetest::FreshHome home;
        home.writeConfig(std::string("__TraceToStdout=") + value.first + "\n");
        TraceGroupsRegistry registry;
        registry.loadConfig();
        EXPECT_EQ(registry.stdoutEnabled(), value.second) << value.first;
        EXPECT_EQ(registry.configuredCount(), TraceGroupsRegistry::configuredNone) << "only switches: no entry";
    }
}

TEST(TraceConfig, MissingFileIsReadOnce)
{
    kztracetest::FreshHome home;
    TraceGroupsRegistry registry;
    EXPECT_EQ(registry.configuredCount(), 0u);
    TraceLevelVar a{0};
    registry.registerGroup(&a, "A");
    // The missing file is recorded as read but empty. Without a value distinct from 0, each
    // registration would try the file again.
    EXPECT_EQ(registry.configuredCount(), TraceGroupsRegistry::configuredNone);
    EXPECT_EQ(a.load(), 0u);

    // A file that appears later is not looked for again by registration.
    home.writeConfig("B=full\n");
    TraceLevelVar b{0};
    registry.registerGroup(&b, "B");
    // The new file would have given 3, so a 0 shows that the earlier result is still in use.
    EXPECT_EQ(b.load(), 0u);
}

TEST(TraceConfig, EmptyKeyIsAnEntryAndEntriesAreCapped)
{
    kztracetest::FreshHome home;
    // An empty key takes up a place in the table like any other name, which matters for the count
    // that follows.
    std::string file = "=full\n";
    for (int i = 0; i < 1005; ++i) {
        file += "G" + std::to_string(i) + "=basic\n";
    }
    home.writeConfig(file);
    TraceGroupsRegistry registry;
    registry.loadConfig();
    // The file has 1 + 1005 = 1006 lines. With the empty key in first place, the 1000 entries kept
    // end at G998, and G999 to G1004 are dropped without an error.
    ASSERT_EQ(registry.configuredCount(), TraceGroupsRegistry::maxConfiguredEntries);
    const auto entries = registry.configuredEntries();
    EXPECT_STREQ(entries.front().name, "");
    EXPECT_EQ(entries.front().level, 3u);
    EXPECT_STREQ(entries.back().name, "G998");

    TraceLevelVar kept{0};
    TraceLevelVar ignored{0};
    registry.registerGroup(&kept, "G998");
    registry.registerGroup(&ignored, "G999");
    EXPECT_EQ(kept.load(), 1u);
    EXPECT_EQ(ignored.load(), 0u);
}

TEST(TraceGroupsRegistry, RegistrationIsOnceAndBounded)
{
    kztracetest::FreshHome home;
    TraceGroupsRegistry registry;
    // Each variable is allocated separately, so the address given to the registry stays the same
    // while the vector grows. The names are likewise complete before the first registration.
    std::vector<std::unique_ptr<TraceLevelVar>> levels;
    std::vector<std::string> names;
    names.reserve(1001);
    for (size_t i = 0; i < 1001; ++i) {
        levels.push_back(std::make_unique<TraceLevelVar>(0));
        names.push_back("Group" + std::to_string(i));
    }
    for (size_t i = 0; i < 1000; ++i) {
        ASSERT_TRUE(registry.registerGroup(levels[i].get(), names[i].c_str()));
    }
    // The registry is already full at this point, yet a known group still succeeds: presence is
    // checked before the limit, and the count does not change.
    EXPECT_TRUE(registry.registerGroup(levels[5].get(), names[5].c_str())) << "already present";
    EXPECT_EQ(registry.groupCount(), 1000u);
    // The 1001st distinct group is refused through the return value, without disturbing the
    // others.
    EXPECT_FALSE(registry.registerGroup(levels[1000].get(), names[1000].c_str()));
    EXPECT_EQ(registry.groupCount(), 1000u);
}

TEST(TraceGroupsRegistry, ApplySetsNamedGroupsAndClearsOthers)
{
    kztracetest::FreshHome home;
    home.writeConfig("CoreRuntime=basic\nCoreTaskRunner=full\n");
    TraceGroupsRegistry registry;
    TraceLevelVar runtime{0};
    TraceLevelVar runner{0};
    TraceLevelVar other{0};
    registry.registerGroup(&runtime, "CoreRuntime");
    registry.registerGroup(&runner, "CoreTaskRunner");
    registry.registerGroup(&other, "Other");
    // The configuration has switched this group on, so the 0 expected after the next call is a
    // real change and not the starting value.
    ASSERT_EQ(runner.load(), 3u);

    // The list replaces the whole state: a group it does not name goes to 0 and does not fall back
    // to its configured level. When two pairs match the same group, the later one is ignored.
    registry.traceGroupsApply({{"coreruntime", 2}, {"CORERUNTIME", 3}});
    EXPECT_EQ(runtime.load(), 2u) << "first pair naming the group wins";
    EXPECT_EQ(runner.load(), 0u);
    EXPECT_EQ(other.load(), 0u);

    registry.traceGroupsApply({{"Other", 1}});
    EXPECT_EQ(runtime.load(), 0u);
    EXPECT_EQ(other.load(), 1u);

    // An empty list is therefore the way to switch the registered groups off.
    registry.traceGroupsApply({});
    EXPECT_EQ(other.load(), 0u);
}

TEST(TraceGroupsRegistry, MergingAnotherModulesGroups)
{
    kztracetest::FreshHome home;
    home.writeConfig("PluginX=detailed\n");
    TraceGroupsRegistry host;
    TraceGroupsRegistry plugin;
    TraceLevelVar a{0}, b{0}, c{0}, d{0}, x{0}, y{0};
    host.registerGroup(&a, "A");
    host.registerGroup(&b, "B");
    host.registerGroup(&c, "C");
    plugin.registerGroup(&x, "PluginX");
    plugin.registerGroup(&y, "PluginY");
    // Registration in the plug-in's registry has already set this variable to 2 from the same
    // file. Clearing it means that the 2 expected below can only come from the host.
    x.store(0);  // the plug-in's own configuration is not what the host applies

    // Only groups that were actually added are returned, so repeating the call gives an empty list
    // and the host stays at 3 + 2 = 5.
    const auto added = host.addGroupsOf(plugin);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_STREQ(added[0].name, "PluginX");
    EXPECT_EQ(x.load(), 2u) << "the host's configuration is applied";
    EXPECT_TRUE(host.addGroupsOf(plugin).empty()) << "present groups are not added twice";
    EXPECT_EQ(host.groupCount(), 5u);

    // Level changes through the host reach the plug-in's variables.
    host.traceGroupsApply({{"pluginy", 3}});
    // The host changes the plug-in's own variable and not a copy, so those variables must exist
    // for as long as their groups are in the host. removeGroupsOf ends that link.
    EXPECT_EQ(y.load(), 3u);

    // Registered after the plug-in's groups so that removal has something to move: the slots are
    // now A, B, C, PluginX, PluginY, D.
    host.registerGroup(&d, "D");
    // Freeing PluginX's slot brings D forward into it, and PluginY is then last and simply drops
    // off, leaving A, B, C, D. The order held here is a result of this layout; removal does not
    // preserve order in general.
    host.removeGroupsOf(plugin);
    std::vector<std::string> order;
    for (const auto& group : host.groups()) {
        order.push_back(group.name);
    }
    // The last group moves into each freed slot.
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D"}));
}

TEST(TraceGroupsRegistry, LevelNames)
{
    EXPECT_STREQ(KZTrace::levelName(0), "None");
    EXPECT_STREQ(KZTrace::levelName(1), "Basic");
    EXPECT_STREQ(KZTrace::levelName(2), "Detailed");
    EXPECT_STREQ(KZTrace::levelName(3), "Full");
    // A level above 3 has no name of its own and reads the same as 0.
    EXPECT_STREQ(KZTrace::levelName(4), "None");
}
