// The lock of a runtime that admits one process: its name, its error, its
// release from any thread, and two processes loading the single-process fake
// plug-in (a helper program holds it in the other process).

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/kz_plugin_host.h"
#include "runtime_plugins/include/kz_plugin_process_lock.h"
#include "Utilities/kz_exception.h"

extern char** environ;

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

std::string testDirectory()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// The helper program holding the single-process plug-in in another process.
class Holder {
public:
    explicit Holder(const std::string& plugin_file = "kzf_single--1.0.kzp")
    {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        const std::string plugin = testDirectory() + "/" + plugin_file;
        char* arguments[] = {const_cast<char*>(KZF_HOLDER_PATH), const_cast<char*>(plugin.c_str()), nullptr};
        const int spawned = ::posix_spawn(&m_pid, KZF_HOLDER_PATH, &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        m_input = to_child[1];
        m_output = ::fdopen(from_child[0], "r");
        if (spawned != 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start the holder");
        }
    }

    ~Holder() { end(); }

    // The holder's first line.
    std::string firstLine()
    {
        char line[4096] = {0};
        if (std::fgets(line, sizeof(line), m_output) == nullptr) {
            return std::string();
        }
        return line;
    }

    // Lets the holder clean up and end normally.
    void end()
    {
        if (m_input >= 0) {
            ::close(m_input);
            m_input = -1;
        }
        reap();
    }

    void kill()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
        }
        end();
    }

private:
    void reap()
    {
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_output != nullptr) {
            std::fclose(m_output);
            m_output = nullptr;
        }
    }

    pid_t m_pid = -1;
    int m_input = -1;
    FILE* m_output = nullptr;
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
