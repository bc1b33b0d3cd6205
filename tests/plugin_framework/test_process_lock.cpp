// The lock of a runtime that admits one process: its name, its error, its
// release from any thread, and two processes loading the single-process fake
// plug-in (a helper program holds it in the other process).

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Core/kz_plugin_host.h"
#include "Core/kz_resource_allocator.h"
#include "runtime_plugins/include/kz_plugin_process_lock.h"
#include "Utilities/kz_exception.h"
#include "tests/support/kz_planted_files.h"
#include "tests/support/kz_plugin_holder_process.h"
#include "tests/support/kz_python_helpers.h"
#include "tests/support/kz_test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PluginProcessLock, NameDropsOnlyAVersionTail)
{
    EXPECT_EQ(KZ::PluginProcessLock::lockName("kzf_single--1.0"), "kz_kzf_single");
    EXPECT_EQ(KZ::PluginProcessLock::lockName("deepx_plugin"), "kz_deepx_plugin");
    EXPECT_EQ(KZ::PluginProcessLock::lockName("a--b--2.1"), "kz_a--b");
    EXPECT_EQ(KZ::PluginProcessLock::lockPath("deepx_plugin--3"), "/dev/shm/kz_deepx_plugin");
}

TEST(PluginProcessLock, ASecondHolderGetsTheCriticalErrorUntilTheFirstLetsGoOnAnyThread)
{
    const std::string stem = "kzf_lock_test_" + std::to_string(::getpid()) + "--2.0";
    auto first = std::make_unique<KZ::PluginProcessLock>(stem);
    try {
        KZ::PluginProcessLock second(stem);
        FAIL() << "two holders";
    } catch (const KZException& error) {
        EXPECT_EQ(error.type(), KZ::CRITICAL);
        EXPECT_EQ(error.id(), KZ::ERR_OPERATION_FAILED);
        EXPECT_THAT(error.what(), StartsWith("[CRITICAL]Operation failed\nInference runtime " + stem +
                                             " does not support multi-process access\n"));
    }
    std::thread([&] { first.reset(); }).join();
    EXPECT_NO_THROW(KZ::PluginProcessLock again(stem));
    std::remove(KZ::PluginProcessLock::lockPath(stem).c_str());
}

TEST(PluginProcessLock, TheLockFileIsMadeForEveryUserWhateverTheUmask)
{
    const std::string stem = "kzf_lock_mode_" + std::to_string(::getpid());
    const std::string path = KZ::PluginProcessLock::lockPath(stem);
    std::remove(path.c_str());
    const mode_t previous = ::umask(077);
    {
        KZ::PluginProcessLock lock(stem);
    }
    ::umask(previous);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u);
    std::remove(path.c_str());
}

// A lock file the lock cannot use, whatever someone put at its name in
// /dev/shm, is refused at once, naming the path and what is there with its
// owner; a link is not followed to the file it names.
TEST(PluginProcessLock, ALockFileItCannotUseIsRefusedAtOnceNamingThePathAndItsOwner)
{
    const kztest::ScratchDir scratch;
    const std::string target = (scratch.path() / "users_own_file").string();
    std::ofstream(target) << "kept";
    for (const kztest::PlantedCase& c : kztest::plantedCases()) {
        SCOPED_TRACE(c.name);
        if (!kztest::plantedCasePlayable(c.kind)) {
            continue;  // playing another user needs root
        }
        const std::string stem = "kzf_planted_" + std::to_string(::getpid());
        const std::string path = KZ::PluginProcessLock::lockPath(stem);
        ASSERT_TRUE(kztest::plant(c.kind, path, target));
        const std::string outcome = kztest::childOutcome(
            [&] {
                try {
                    KZ::PluginProcessLock lock(stem);
                    return std::string("no error");
                } catch (const KZException& error) {
                    return std::string(error.what());
                }
            },
            kztest::engineUserFor(c.kind));
        EXPECT_THAT(outcome, HasSubstr("Failed to open lock file: " + path + ": " + kztest::plantedText(c.kind)));
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

std::string testDirectory()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// The helper program holding the single-process plug-in in another process.
class Holder : public kztest::PluginHolderProcess {
public:
    explicit Holder(const std::string& plugin_file = "kzf_single--1.0.kzp")
        : kztest::PluginHolderProcess(KZF_HOLDER_PATH, testDirectory() + "/" + plugin_file)
    {
    }
};

class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("KZ_PLUGINS_ALLOWED", "kzf_single", 1); }

    // True when the host kept the single-process plug-in.
    static bool hostLoadsIt()
    {
        KZ::LoadedPlugins plugins;
        const auto descriptors = KZ::loadPlugins(plugins);
        return plugins.size() == 1 && !descriptors.empty() && descriptors.front().m_runtime_agent == "KZFAKE";
    }

    // The text the plug-in raises when its runtime is created here.
    static std::string creationError()
    {
        void* library = ::dlopen((testDirectory() + "/kzf_single--1.0.kzp").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return "cannot open";
        }
        const auto count_types = reinterpret_cast<KZ::GetNumberOfSupportedDeviceTypesFn>(
            ::dlsym(library, KZ::ENTRY_GET_NUMBER_OF_SUPPORTED_DEVICE_TYPES));
        std::string error;
        try {
            count_types();
            reinterpret_cast<KZ::CleanupPluginFn>(::dlsym(library, KZ::ENTRY_CLEANUP_PLUGIN))();
        } catch (const std::exception& raised) {
            error = raised.what();
        }
        ::dlclose(library);
        return error;
    }
};

TEST_F(TwoProcesses, TheSecondIsRefusedAndTheHostSkipsThePluginUntilTheFirstEnds)
{
    Holder holder;
    ASSERT_THAT(holder.firstLine(), StartsWith("loaded 2"));
    EXPECT_THAT(creationError(), StartsWith("[CRITICAL]Operation failed\nInference runtime kzf_single--1.0 does "
                                            "not support multi-process access\n"));
    EXPECT_FALSE(hostLoadsIt());
    holder.end();
    EXPECT_TRUE(hostLoadsIt());
}

// A lock file that another user made, readable but not writable by the
// others (as root's first use with a umask of 022 leaves it), still admits
// the plug-in: locking needs no write access.
TEST_F(TwoProcesses, ALockFileOfAnotherUserStillAdmitsThePlugin)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "acting as two users needs root";
    }
    const struct passwd* nobody = ::getpwnam("nobody");
    const std::pair<uid_t, gid_t> other_user =
        nobody != nullptr ? std::make_pair(nobody->pw_uid, nobody->pw_gid) : std::make_pair(65534u, 65534u);
    const std::string path = KZ::PluginProcessLock::lockPath("kzf_single--1.0");
    std::remove(path.c_str());
    {
        KZ::PluginProcessLock as_root("kzf_single--1.0");
    }
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    {
        kztest::PluginHolderProcess as_other_user(KZF_HOLDER_PATH, testDirectory() + "/kzf_single--1.0.kzp",
                                                  other_user);
        EXPECT_THAT(as_other_user.firstLine(), StartsWith("loaded 2"));
        EXPECT_FALSE(hostLoadsIt());  // and it holds the lock like any holder
    }
    EXPECT_TRUE(hostLoadsIt());
    std::remove(path.c_str());
}

// A plug-in whose lock file cannot be used is reported in the system
// information, under its prefix, with the path and what stands there: it
// does not just vanish with the reason in the log, and nothing waits on a FIFO.
TEST_F(TwoProcesses, APluginWhoseLockFileIsUnusableIsReportedInTheSystemInformation)
{
    const std::string path = KZ::PluginProcessLock::lockPath("kzf_single--1.0");
    for (const kztest::Planted kind : {kztest::Planted::Fifo, kztest::Planted::PrivateFile}) {
        if (!kztest::plantedCasePlayable(kind)) {
            continue;  // playing another user needs root
        }
        ASSERT_TRUE(kztest::plant(kind, path, std::string()));
        const std::string outcome = kztest::childOutcome(
            [] {
                KZ::CoreResourceAllocator allocator;
                return allocator.systemInfo().at("Devices").dump();
            },
            kztest::engineUserFor(kind));
        const nlohmann::json devices = nlohmann::json::parse(outcome, nullptr, false);
        ASSERT_TRUE(devices.is_object()) << outcome;
        EXPECT_TRUE(devices.contains("DUMMY/DUMMY")) << outcome;
        ASSERT_TRUE(devices.contains("kzf_single")) << outcome;
        ASSERT_TRUE(devices.at("kzf_single").is_object()) << outcome;
        EXPECT_THAT(devices.at("kzf_single").value("error", std::string()),
                    HasSubstr("Failed to open lock file: " + path + ": " + kztest::plantedText(kind)));
        std::remove(path.c_str());
    }
}

// Polls (generously bounded) until the condition holds.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A core started while another process held the plug-in tries it again when
// its device type is asked for, or the system information is, once the
// holder has ended.
TEST_F(TwoProcesses, APluginSkippedForAnotherHolderIsTriedAgainWhenAskedFor)
{
    // One fake device, so that the type is also listed by the system information.
    const kztest::ScratchDir sysroot;
    std::filesystem::create_directories(sysroot.path() / "dev");
    std::ofstream(sysroot.path() / "dev" / "kzfake0") << "";
    const kztest::ScopedEnv sysroot_env("KZ_PLUGIN_SYSROOT", sysroot.path().string());
    for (const bool through_system_info : {false, true}) {
        SCOPED_TRACE(through_system_info ? "system information" : "type look-up");
        auto holder = std::make_unique<Holder>();
        ASSERT_THAT(holder->firstLine(), StartsWith("loaded 2"));
        KZ::CoreResourceAllocator allocator;
        EXPECT_FALSE(allocator.deviceTypeValid(allocator.deviceTypeFromName("KZFAKE", "FAKE1")));
        EXPECT_FALSE(allocator.systemInfo().at("Devices").contains("KZFAKE/FAKE1"));
        const KZ::DeviceTypeIndex dummy = allocator.deviceTypeFromName("DUMMY", "DUMMY");
        holder.reset();
        if (through_system_info) {
            EXPECT_TRUE(eventually([&] { return allocator.systemInfo().at("Devices").contains("KZFAKE/FAKE1"); }));
        } else {
            EXPECT_TRUE(eventually(
                [&] { return allocator.deviceTypeValid(allocator.deviceTypeFromName("KZFAKE", "FAKE1")); }));
        }
        // The types already listed keep their places; the new ones come after them.
        EXPECT_EQ(allocator.deviceTypeFromName("DUMMY", "DUMMY"), dummy);
        const KZ::DeviceTypeIndex fake = allocator.deviceTypeFromName("KZFAKE", "FAKE1");
        EXPECT_GT(fake.m_index, dummy.m_index);
        EXPECT_EQ(allocator.deviceTypeInfoGet(fake).m_runtime_agent, "KZFAKE");
        EXPECT_GT(allocator.deviceCount(fake), 0u);
        // Now this process holds it.
        Holder refused;
        EXPECT_THAT(refused.firstLine(), HasSubstr("does not support multi-process access"));
    }
}

// Other threads keep reading the type list and taking devices while the
// types of the retried plug-in join it.
TEST_F(TwoProcesses, LookupsOnOtherThreadsGoOnWhileTypesJoin)
{
    auto holder = std::make_unique<Holder>();
    ASSERT_THAT(holder->firstLine(), StartsWith("loaded 2"));
    KZ::CoreResourceAllocator allocator;
    const KZ::DeviceTypeIndex dummy = allocator.deviceTypeFromName("DUMMY", "DUMMY");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            const uint64_t device = uint64_t(1) << r;
            while (!stop.load()) {
                if (allocator.deviceTypeFromName("DUMMY", "DUMMY") != dummy ||
                    allocator.deviceTypeInfoGet(dummy).m_device_name != "DUMMY") {
                    ++wrong;
                }
                if (allocator.deviceLock(dummy, device, -1, KZ::CoreResourceAllocator::DeviceHolding::CallingThread)) {
                    allocator.deviceUnlock(dummy, device, KZ::CoreResourceAllocator::DeviceHolding::CallingThread);
                }
                (void)allocator.deviceTypeValid(allocator.deviceTypeFromName("KZFAKE", "FAKE0"));
            }
        });
    }
    holder.reset();
    EXPECT_TRUE(eventually([&] { return allocator.deviceTypeValid(allocator.deviceTypeFromName("KZFAKE", "FAKE1")); }));
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(allocator.deviceTypeValid(allocator.deviceTypeFromName("KZFAKE", "FAKE0")));
}

// The plug-in is tried at most once a second, however often its type is asked for.
TEST_F(TwoProcesses, ARetryComesAtMostOnceASecond)
{
    Holder holder;
    ASSERT_THAT(holder.firstLine(), StartsWith("loaded 2"));
    KZ::CoreResourceAllocator allocator;
    const auto tried = std::chrono::steady_clock::now();
    EXPECT_FALSE(allocator.deviceTypeValid(allocator.deviceTypeFromName("KZFAKE", "FAKE1")));  // tried, still held
    holder.end();
    const bool found_at_once = allocator.deviceTypeValid(allocator.deviceTypeFromName("KZFAKE", "FAKE1"));
    // Only judged when this look-up surely came within the second after the try.
    if (std::chrono::steady_clock::now() - tried < std::chrono::milliseconds(900)) {
        EXPECT_FALSE(found_at_once);
    }
    EXPECT_TRUE(eventually([&] { return allocator.deviceTypeValid(allocator.deviceTypeFromName("KZFAKE", "FAKE1")); }));
}

TEST_F(TwoProcesses, AHolderKilledBySignalLetsThePluginLoad)
{
    Holder holder;
    ASSERT_THAT(holder.firstLine(), StartsWith("loaded 2"));
    EXPECT_FALSE(hostLoadsIt());
    holder.kill();
    EXPECT_TRUE(hostLoadsIt());
}

TEST_F(TwoProcesses, WhileThisProcessHoldsItTheHelperIsRefused)
{
    KZ::LoadedPlugins plugins;
    KZ::loadPlugins(plugins);
    ASSERT_EQ(plugins.size(), 1u);
    {
        Holder refused;
        EXPECT_THAT(refused.firstLine(), HasSubstr("Inference runtime kzf_single--1.0 does not support multi-process access"));
    }
    plugins.clear();
    Holder admitted;
    EXPECT_THAT(admitted.firstLine(), StartsWith("loaded 2"));
}

TEST(OtherProcesses, APluginWithoutTheLockLoadsInEveryProcess)
{
    ::setenv("KZ_PLUGINS_ALLOWED", "kzf_fake", 1);
    Holder first("kzf_fake.kzp");
    Holder second("kzf_fake.kzp");
    EXPECT_THAT(first.firstLine(), StartsWith("loaded 2"));
    EXPECT_THAT(second.firstLine(), StartsWith("loaded 2"));
    KZ::LoadedPlugins plugins;
    KZ::loadPlugins(plugins);
    EXPECT_EQ(plugins.size(), 1u);
}

}  // namespace
