// Device discovery and status of the RKNN plug-in's runtime, over host files
// laid out under a sysroot of the test's own; and the host skipping the
// plug-in when a device-tree entry cannot be read.

#include <ostream>
#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Core/kz_plugin_catalog.h"
#include "Core/kz_plugin_host.h"
#include "runtime_plugins/rknn/rknn_runtime.h"
#include "tests/rknn/rknn_test_support.h"

namespace {

using kzrknn::json;
using ::testing::HasSubstr;

// Both paths are absolute, as on a real board. Tests that join one to the sysroot themselves strip
// the leading slash with substr(1), since operator/ of std::filesystem::path drops its left side
// when the right side is absolute.
const std::string model_file = "/proc/device-tree/model";
const std::string compatible_file = "/sys/firmware/devicetree/base/compatible";

struct ChipCase {
    const char* title;
    const char* model;       // null: no such file
    // A std::string with an explicit length, because the entry is a list of NUL-terminated names:
    // a C string would end at the first NUL and lose the later names.
    std::string compatible;  // empty: no such file
    std::string device_name;
    int32_t count;
};

// Test names show the case, not the bytes (and addresses) of the struct.
void PrintTo(const ChipCase& value, std::ostream* os)
{
    *os << value.title;
}

class ChipDiscovery : public ::testing::TestWithParam<ChipCase> {};

// The sysroot is filled before the runtime is constructed, because the constructor does the
// discovery. Files written afterwards would come too late.
TEST_P(ChipDiscovery, NamesTheDeviceAfterTheFirstChipFound)
{
    const ChipCase& c = GetParam();
    const kzrknn::Sysroot host;
    if (c.model != nullptr) {
        host.write(model_file, c.model);
    }
    if (!c.compatible.empty()) {
        host.write(compatible_file, c.compatible);
    }
    const auto runtime = std::make_shared<RKNN_Runtime>();
    const std::vector<KZ::RuntimeDeviceType> types = runtime->getSupportedDeviceTypes();
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].m_runtime_agent, "RKNN");
    EXPECT_EQ(types[0].m_device_name, c.device_name);
    EXPECT_EQ(types[0].m_device_count, c.count);
    // The runtime itself reports no traits. The descriptor that the host builds for the same
    // plug-in has the low three bits set, as the last test of this file checks.
    EXPECT_EQ(types[0].m_traits.to_ullong(), 0u);
    EXPECT_EQ(runtime->handlerCount(), size_t(c.count));
}

// The lengths count the embedded and the final NULs: "radxa,rock-5b" is 13 + 1 bytes and
// "rockchip,rk3588" is 15 + 1, which makes 30. A chip name is cut after its digits, so RK3588S
// gives RK3588, and it is reported in upper case. Without a chip there is still one device type,
// NPU, with a count of 0.
INSTANTIATE_TEST_SUITE_P(
    Rknn, ChipDiscovery,
    ::testing::Values(ChipCase{"ModelFile", "Rockchip RK3576 EVB", "", "RK3576", 1},
                      ChipCase{"CompatibleListAfterAMarketingName", "Radxa ROCK 5B",
                               std::string("radxa,rock-5b\0rockchip,rk3588\0", 30), "RK3588", 1},
                      ChipCase{"OnlyLettersAndDigits", "Orange Pi RK3588S board", "", "RK3588", 1},
                      ChipCase{"LowerCase", "board with rk3566", "", "RK3566", 1},
                      ChipCase{"ModelFileFirst", "RK3562 board", std::string("rockchip,rk3588\0", 16), "RK3562", 1},
                      ChipCase{"NeitherFile", nullptr, "", "NPU", 0},
                      ChipCase{"NoChipInEither", "Some board", std::string("vendor,board\0", 13), "NPU", 0}),
    [](const ::testing::TestParamInfo<ChipCase>& info) { return std::string(info.param.title); });

TEST(RknnRuntime, StatusListsTheDeviceWithChipAndLibraryVersion)
{
    const kzrknn::Sysroot host;
    host.write(model_file, "Rockchip RK3588 EVB");
    host.library("/usr/lib/librknnrt.so");
    const auto runtime = std::make_shared<RKNN_Runtime>();
    // The serialized text is compared, so the order of the keys counts as well. The version macro
    // has to be a string literal, because it is joined to the raw strings on either side at
    // compile time.
    EXPECT_EQ(runtime->getDeviceStatus("RK3588").dump(),
              R"([{"@Index":0,"ModelName":"RK3588","RKNN_SDK_Version":")" KZ_STANDIN_RKNN_VERSION R"("}])");
    // Discovery turns a lower-case chip name into upper case, but a status query does not: the
    // name must match exactly as reported.
    try {
        runtime->getDeviceStatus("rk3588");
        ADD_FAILURE() << "a name in another case was accepted";
    } catch (const std::exception& error) {
        EXPECT_THAT(error.what(), HasSubstr("Unrecognized device type rk3588"));
    }
}

// NPU is a valid name when no chip was found, so the query yields an empty array and not the
// exception for an unrecognized type.
TEST(RknnRuntime, WithoutAChipTheStatusOfNpuIsEmpty)
{
    const kzrknn::Sysroot host;
    const auto runtime = std::make_shared<RKNN_Runtime>();
    EXPECT_EQ(runtime->getDeviceStatus("NPU").dump(), "[]");
}

TEST(RknnRuntime, LibraryVersionComesFromTheFirstFileThatCarriesTheBanner)
{
    struct Case {
        std::vector<std::string> libraries;  // copies of the stand-in
        std::string unlabelled;              // a file without the banner
        std::string version;
    };
    // In the third case a file without the banner lies in /usr/lib beside a good copy in
    // /usr/local/lib, and must not hide it. In the fourth such a file is alone, which reads the
    // same as having no library.
    const std::vector<Case> cases = {
        {{"/usr/local/lib/librknnrt.so"}, "", KZ_STANDIN_RKNN_VERSION},
        {{"/usr/lib/librknnrt.so"}, "", KZ_STANDIN_RKNN_VERSION},
        {{"/usr/local/lib/librknnrt.so"}, "/usr/lib/librknnrt.so", KZ_STANDIN_RKNN_VERSION},
        {{}, "/usr/lib/librknnrt.so", "librknnrt.so not found"},
        {{}, "", "librknnrt.so not found"},
    };
    for (const Case& c : cases) {
        const kzrknn::Sysroot host;
        for (const std::string& library : c.libraries) {
            host.library(library);
        }
        if (!c.unlabelled.empty()) {
            // The literal is split after \x7f because the E of ELF is a hex digit and would become
            // part of the escape. The text is a near miss: it has the words "librknnrt version"
            // but no colon or number after them.
            host.write(c.unlabelled, std::string("\x7f" "ELF no banner here librknnrt version", 37));
        }
        EXPECT_EQ(RKNN_Runtime::getLibrknnrtVersion(), c.version);
    }
    const kzrknn::Sysroot host;
    // The banner sits behind a NUL, so the search has to treat the file as bytes and not as a C
    // string. The version starts after the run of spaces and ends at the next space, which leaves
    // out "(x)".
    host.write("/usr/lib/librknnrt.so", std::string("junk\0librknnrt version:   1.5.0b7 (x)", 38));
    EXPECT_EQ(RKNN_Runtime::getLibrknnrtVersion(), "1.5.0b7");
}

TEST(RknnRuntime, AnUnreadableDeviceTreeEntryFailsDiscovery)
{
    for (const std::string& entry : {model_file, compatible_file}) {
        const kzrknn::Sysroot host;
        // A directory in place of the file exists but cannot be read as one, even by root, whom
        // permission bits would not stop. Without substr(1) the directory would be created on the
        // real host.
        std::filesystem::create_directories(host.path() / entry.substr(1));
        try {
            RKNN_Runtime runtime;
            ADD_FAILURE() << "discovery read the directory " << entry;
        } catch (const std::exception& error) {
            EXPECT_THAT(error.what(), HasSubstr("Error reading file " + (host.path() / entry.substr(1)).string()));
        }
    }
}

TEST(RknnRuntime, TheHostSkipsThePluginWhenDiscoveryFails)
{
    const kzrknn::Sysroot host;
    std::filesystem::create_directories(host.path() / model_file.substr(1));
    ::setenv("KZ_PLUGINS_ALLOWED", "rknn_plugin", 1);

    const std::string path = KZ::pluginDirectoryGet() + "/rknn_plugin.kzp";
    // Calling the entry point directly first shows that the plug-in file exists and that discovery
    // is what throws. Otherwise the empty list from loadPlugins below could just as well mean a
    // plug-in that was not found.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto count = reinterpret_cast<KZ::GetNumberOfSupportedDeviceTypesFn>(
        ::dlsym(library, KZ::ENTRY_GET_NUMBER_OF_SUPPORTED_DEVICE_TYPES));
    ASSERT_NE(count, nullptr);
    try {
        count();
        ADD_FAILURE() << "the plug-in loaded over an unreadable device tree";
    } catch (const std::exception& error) {
        EXPECT_THAT(error.what(), HasSubstr("Error reading file "));
    }
    ::dlclose(library);

    KZ::LoadedPlugins plugins;
    const std::vector<KZ::RuntimeDeviceDescriptor> descriptors = KZ::loadPlugins(plugins);
    EXPECT_TRUE(descriptors.empty());
    EXPECT_TRUE(plugins.empty());

    // With the entry readable again the plug-in loads.
    std::filesystem::remove(host.path() / model_file.substr(1));
    // The directory has to be gone before this write, as the file takes the same path.
    host.write(model_file, "Rockchip RK3588");
    const std::vector<KZ::RuntimeDeviceDescriptor> loaded = KZ::loadPlugins(plugins);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].m_device_name, "RK3588");
    EXPECT_EQ(loaded[0].m_device_count, 1);
    EXPECT_EQ(loaded[0].m_traits.to_ullong() & 7u, 7u);
    plugins.clear();
    ::unsetenv("KZ_PLUGINS_ALLOWED");
}

}  // namespace
