// The Akida plug-in's entry points: device types per architecture, device
// status texts, device control, and when the device counts are taken.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/akida/akida_test_support.h"

namespace {

using kzakida::AkidaPlugin;
using kzakida::device;
using kzakida::json;

// A comparable and printable copy of the fields of a device type that the tests check. An empty {}
// in an expected list stands for blank names and zeros, as in an array slot that was not filled.
struct TypeEntry {
    std::string agent;
    std::string name;
    int32_t count;
    uint64_t traits;
    bool operator==(const TypeEntry& other) const
    {
        return agent == other.agent && name == other.name && count == other.count && traits == other.traits;
    }
};

// Lets gtest print entries readably when a comparison fails. It has to stay in the namespace of
// TypeEntry to be found.
std::ostream& operator<<(std::ostream& out, const TypeEntry& entry)
{
    return out << entry.agent << "/" << entry.name << " x" << entry.count << " traits " << entry.traits;
}

// Returns all slots of the array, not just those the plug-in filled, so that a test can also see
// that the remaining ones were left alone. The number the plug-in reports goes to written when
// that is given.
std::vector<TypeEntry> typesOf(const AkidaPlugin& plugin, size_t capacity, size_t* written = nullptr)
{
    std::vector<KZ::RuntimeDeviceType> array(capacity);
    const size_t n = plugin.types(array.data(), capacity);
    if (written != nullptr) {
        *written = n;
    }
    std::vector<TypeEntry> entries;
    for (const KZ::RuntimeDeviceType& type : array) {
        entries.push_back({type.m_runtime_agent, type.m_device_name, type.m_device_count, type.m_traits.to_ullong()});
    }
    return entries;
}

TEST(AkidaDiscovery, ThreeDevicesGiveTwoTypesInNameOrder)
{
    kzakida::scenarioSet(kzakida::threeDevices());
    const AkidaPlugin plugin;
    EXPECT_EQ(plugin.count(), 2);
    size_t written = 0;
    // Room for four but only two types: the last two slots keep their defaults.
    EXPECT_EQ(typesOf(plugin, 4, &written),
              (std::vector<TypeEntry>{{"AKIDA", "AKD1500_V1", 1, 0}, {"AKIDA", "NSOC_V2", 2, 0}, {}, {}}));
    EXPECT_EQ(written, 2u);
    // With too little room the list is cut after the first name, and the returned number is what
    // was written, 1, not the 2 that exist.
    EXPECT_EQ(typesOf(plugin, 1, &written), (std::vector<TypeEntry>{{"AKIDA", "AKD1500_V1", 1, 0}}));
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(plugin.types(nullptr, 0), 0u);
}

TEST(AkidaDiscovery, StatusListsTheDevicesOfOneArchitectureWithTheirPositions)
{
    kzakida::scenarioSet(kzakida::threeDevices());
    const AkidaPlugin plugin;
    // "@Index" is the position among all devices, not within the architecture, which is why the
    // AKD1500_V1 device below has index 2. The library version appears only in the first entry of
    // each list.
    EXPECT_EQ(plugin.text(plugin.status("NSOC_V2")),
              R"([{"@Index":0,"Desc":"PCIe/NSoC_v2/0","SDKVersion":"2.0.0-standin"},{"@Index":1,"Desc":"PCIe/NSoC_v2/1"}])");
    EXPECT_EQ(plugin.text(plugin.status("AKD1500_V1")), R"([{"@Index":2,"Desc":"PCIe/AKD1500/0"}])");
    // A name without devices, even an empty one, gives an empty list and no error.
    EXPECT_EQ(plugin.text(plugin.status("NSOC_V1")), "[]");
    EXPECT_EQ(plugin.text(plugin.status("")), "[]");
}

TEST(AkidaDiscovery, StatusCarriesTheLibraryVersionAndUtf8AsIs)
{
    json scenario = {{"version", "2.13.0"}, {"devices", {device("AKD1500_V1", "Gerät Ω")}}};
    kzakida::scenarioSet(scenario);
    const AkidaPlugin plugin;
    EXPECT_EQ(plugin.text(plugin.status("AKD1500_V1")), R"([{"@Index":0,"Desc":"Gerät Ω","SDKVersion":"2.13.0"}])");
}

TEST(AkidaDiscovery, StatusWithADescriptionThatIsNotUtf8IsRepaired)
{
    // An unknown version is named by its description, bytes and all; the
    // status shows the byte that is no UTF-8 as U+FFFD.
    const json bad_desc = {{"hw_version", {1, 2, 3, 4}}, {"desc_bytes", {'b', 0xff, 'd'}}};
    kzakida::scenarioSet({{"devices", {bad_desc, device("NSOC_V2", "fine")}}});
    const AkidaPlugin plugin;
    // The literals are split before "d" because a hex escape would otherwise take the d as another
    // digit. The expected text is no raw string, since escapes are not processed there. The type
    // is asked for with its original bytes; only the output is repaired.
    EXPECT_EQ(plugin.text(plugin.status("b\xff" "d")), "[{\"@Index\":0,\"Desc\":\"b\xEF\xBF\xBD" "d\",\"SDKVersion\":\"2.0.0-standin\"}]");
    EXPECT_EQ(plugin.text(plugin.status("NSOC_V2")), R"([{"@Index":1,"Desc":"fine"}])");
}

TEST(AkidaDiscovery, NoDevicesGiveNoTypesAndEmptyStatus)
{
    kzakida::scenarioSet({{"devices", json::array()}});
    const AkidaPlugin plugin;
    EXPECT_EQ(plugin.count(), 0);
    EXPECT_EQ(plugin.types(nullptr, 0), 0u);
    EXPECT_EQ(plugin.text(plugin.status("NSOC_V2")), "[]");
}

TEST(AkidaDiscovery, EveryArchitectureOfTheTableIsNamedAndOthersByTheirDescription)
{
    json devices = json::array();
    for (const auto& [name, version] : kzakida::architectureVersions()) {
        devices.push_back(device(name, "desc of " + name));
    }
    // Versions next to known ones, each byte off by one.
    devices.push_back({{"hw_version", {0xBC, 0x00, 0, 3}}, {"desc", "Custom board"}});
    devices.push_back({{"hw_version", {0xBD, 0x00, 0, 2}}, {"desc", "Custom board"}});
    devices.push_back({{"hw_version", {0xBC, 0xA1, 4, 9}}, {"desc", "Other"}});
    kzakida::scenarioSet({{"devices", devices}});
    const AkidaPlugin plugin;

    std::vector<TypeEntry> expected;
    for (const auto& [name, version] : kzakida::architectureVersions()) {
        expected.push_back({"AKIDA", name, 1, 0});
    }
    expected.push_back({"AKIDA", "Custom board", 2, 0});
    expected.push_back({"AKIDA", "Other", 1, 0});
    // The plug-in lists types by name, while the expected entries were gathered in table order
    // with the unknown ones at the end.
    std::sort(expected.begin(), expected.end(),
              [](const TypeEntry& a, const TypeEntry& b) { return a.name < b.name; });
    ASSERT_EQ(plugin.count(), int(expected.size()));
    EXPECT_EQ(typesOf(plugin, expected.size()), expected);
    // The indexes 5 and 6 follow from the order of the devices: those of the table come first, at
    // 0 to 4. An architecture added to the table shifts them.
    EXPECT_EQ(plugin.text(plugin.status("Custom board")),
              R"([{"@Index":5,"Desc":"Custom board"},{"@Index":6,"Desc":"Custom board"}])");
}

TEST(AkidaDiscovery, CountsAreKeptUntilThePluginIsReloaded)
{
    kzakida::scenarioSet(kzakida::threeDevices());
    {
        const AkidaPlugin plugin;
        ASSERT_EQ(plugin.count(), 2);
        // The library now reports something else, but the loaded plug-in keeps answering with its
        // first counts. Status does not use them, so for a while the two can disagree.
        kzakida::scenarioSet({{"devices", {device("NSOC_V1", "one")}}});
        EXPECT_EQ(plugin.count(), 2);
        EXPECT_EQ(typesOf(plugin, 2)[1], (TypeEntry{"AKIDA", "NSOC_V2", 2, 0}));
        // The status asks the library every time.
        EXPECT_EQ(plugin.text(plugin.status("NSOC_V2")), "[]");
    }
    // The first plug-in went out of scope with the block above, and its counts with it; this one
    // counts afresh.
    const AkidaPlugin reloaded;
    EXPECT_EQ(reloaded.count(), 1);
    EXPECT_EQ(typesOf(reloaded, 1)[0], (TypeEntry{"AKIDA", "NSOC_V1", 1, 0}));
}

// A count of zero is not kept, unlike one that found devices, so a device that appears later is
// seen without a reload.
TEST(AkidaDiscovery, WhileNoDeviceIsFoundEveryCallAsksAgain)
{
    kzakida::scenarioSet({{"devices", json::array()}});
    const AkidaPlugin plugin;
    ASSERT_EQ(plugin.count(), 0);
    kzakida::scenarioSet({{"devices", {device("FPGA_V2", "fpga")}}});
    EXPECT_EQ(plugin.count(), 1);
    EXPECT_EQ(typesOf(plugin, 1)[0], (TypeEntry{"AKIDA", "FPGA_V2", 1, 0}));
}

// The request is not interpreted: text that is not JSON, or not even UTF-8, gets the same answer.
// That answer is the JSON text null, not a null pointer.
TEST(AkidaDiscovery, DeviceControlAnswersNullToAnyText)
{
    kzakida::scenarioSet(kzakida::threeDevices());
    const AkidaPlugin plugin;
    for (const char* request : {"{}", "not json", "", "{\"op\":\"reset\"}", "\xff\xfe"}) {
        EXPECT_EQ(plugin.text(plugin.control(request)), "null") << request;
    }
}

TEST(AkidaDiscovery, NullsAreIgnoredAndThereIsNoCleanup)
{
    kzakida::scenarioSet(kzakida::threeDevices());
    const AkidaPlugin plugin;
    plugin.free(nullptr);
    plugin.status_free(nullptr);
    // The entry itself is a null pointer, so code that calls it has to test it first.
    EXPECT_EQ(plugin.cleanup, nullptr);
}

// Creation succeeds even with a path that leads nowhere, and no device is programmed by it.
// Problems with the file or device therefore show up only in the later calls.
TEST(AkidaDiscovery, CreatingAnAgentAsksNothingOfTheLibrary)
{
    kzakida::scenarioSet(kzakida::threeDevices());
    const AkidaPlugin plugin;
    // A path that does not exist: nothing is read before Configure.
    kzakida::AgentPtr agent = kzakida::agentCreate(plugin, "/nonexistent/model.akd");
    ASSERT_NE(agent, nullptr);
    for (int index = 0; index < 3; ++index) {
        EXPECT_EQ(kz_standin_akida_program_count(index), 0);
    }
}

}  // namespace
