// What a pool leaves on disk when its program is killed: the next pool of the
// same user removes the worker socket directories of gone programs, and
// nothing else (a live pool's, another user's, links, other names).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_client_endpoint.h"

namespace {

namespace fs = std::filesystem;

// A private place for the pools' directories.
class SweepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kz-sweep-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }

    // A socket bound at path, as a worker leaves it.
    static void socketLeave(const fs::path& path)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
        ::close(fd);
    }

    // A directory left as a pool of the named process leaves it: this
    // user's, mode 0700, a socket inside, nobody holding it.
    fs::path leftDirectory(const std::string& name) const
    {
        const fs::path path = base / name;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
        socketLeave(path / "pproc_6120");
        return path;
    }

    // A child process that made a pool directory in base, with a socket in
    // it, and waits; its pid and the directory.
    std::pair<pid_t, fs::path> poolProcess() const
    {
        int pipe_fds[2];
        EXPECT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            KZ::WorkerSocketDirectory directory(base.string());
            socketLeave(fs::path(directory.path()) / "pproc_6120");
            const std::string line = directory.path() + "\n";
            if (::write(pipe_fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                ::_exit(1);
            }
            for (;;) {
                ::pause();
            }
        }
        ::close(pipe_fds[1]);
        std::string path;
        char c = 0;
        while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') {
            path += c;
        }
        ::close(pipe_fds[0]);
        return {child, fs::path(path)};
    }

    static void kill9(pid_t pid)
    {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    fs::path base;
};

TEST_F(SweepTest, TheNextPoolRemovesTheDirectoriesOfKilledProgramsAndLeavesLiveOnes)
{
    auto killed = poolProcess();
    auto live = poolProcess();
    ASSERT_TRUE(fs::is_directory(killed.second)) << killed.second;
    ASSERT_TRUE(fs::is_directory(live.second)) << live.second;
    kill9(killed.first);
    // Left with the id of a process that runs (this one, and init): the
    // lock, not the id, tells it is nobody's.
    const fs::path own_id = leftDirectory("kz-pproc-" + std::to_string(::getpid()) + "-Left01");
    const fs::path init_id = leftDirectory("kz-pproc-1-Left02");

    {
        KZ::WorkerSocketDirectory next(base.string());
        EXPECT_TRUE(fs::is_directory(next.path()));
        EXPECT_FALSE(fs::exists(killed.second)) << killed.second;
        EXPECT_FALSE(fs::exists(own_id)) << own_id;
        EXPECT_FALSE(fs::exists(init_id)) << init_id;
        EXPECT_TRUE(fs::is_socket(live.second / "pproc_6120")) << "a live pool's directory is left alone";
    }

    kill9(live.first);
    KZ::WorkerSocketDirectory after(base.string());
    EXPECT_FALSE(fs::exists(live.second)) << live.second;
    EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 1)
        << "only the pool's own directory is left";
}

TEST_F(SweepTest, EntriesThatNoPoolOfThisUserLeftAreNotTouched)
{
    const fs::path target = base / "target";
    ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    std::ofstream(target / "keep") << "x";
    struct Entry {
        std::string name;
        std::string what;
    };
    std::vector<Entry> entries = {
        {"kz-pproc-11-Link01", "a link to a directory of this user's"},
        {"kz-pproc-12-Mode01", "a directory of mode 0750"},
        {"kz-pproc-13-Mode02", "a directory of mode 0500"},
        {"kz-pproc-14-File01", "a file"},
        {"kz-pproc-15-Fifo01", "a FIFO"},
        {"kz-pproc-16-Seven01", "a directory whose name has 7 random characters"},
        {"kz-pproc-Old001", "a directory without a process id"},
        {"kz-pproc--Nopid1", "a directory with an empty process id"},
        {"kz-pproc-12345678901-Long01", "a directory with an 11-digit id"},
        {"xkz-pproc-17-Pref01", "a directory with another prefix"},
    };
    ASSERT_EQ(::symlink(target.c_str(), (base / entries[0].name).c_str()), 0);
    ASSERT_EQ(::chmod(leftDirectory(entries[1].name).c_str(), 0750), 0);
    ASSERT_EQ(::chmod(leftDirectory(entries[2].name).c_str(), 0500), 0);
    std::ofstream(base / entries[3].name) << "x";
    ASSERT_EQ(::mkfifo((base / entries[4].name).c_str(), 0600), 0);
    for (size_t i = 5; i < entries.size(); ++i) {
        leftDirectory(entries[i].name);
    }
    if (::geteuid() == 0) {
        // Another user's directory, left as a pool of theirs would leave it.
        const fs::path foreign = leftDirectory("kz-pproc-18-Other1");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown((foreign / "pproc_6120").c_str(), 65534, 65534), 0);
        entries.push_back({"kz-pproc-18-Other1", "another user's directory"});
    }

    KZ::WorkerSocketDirectory pool(base.string());
    for (const Entry& entry : entries) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(base / entry.name))) << entry.what << " was removed";
        if (fs::is_directory(fs::symlink_status(base / entry.name))) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(base / entry.name / "pproc_6120"))) << entry.what << " was emptied";
        }
    }
    EXPECT_TRUE(fs::exists(target / "keep")) << "a link was followed";
}

// Pools that start at once in one place each sweep: every left directory
// goes, and no pool loses its own (nor another live one's).
TEST_F(SweepTest, PoolsSweepingAtOnceRemoveOnlyLeftDirectories)
{
    std::vector<fs::path> left;
    for (int i = 0; i < 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "kz-pproc-%d-Left%02d", 100000 + i, i);
        left.push_back(leftDirectory(name));
    }
    constexpr int kThreads = 4;
    constexpr int kPoolsEach = 5;
    std::vector<std::vector<std::unique_ptr<KZ::WorkerSocketDirectory>>> pools(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, &pools, t] {
            for (int i = 0; i < kPoolsEach; ++i) {
                pools[static_cast<size_t>(t)].push_back(std::make_unique<KZ::WorkerSocketDirectory>(base.string()));
                socketLeave(fs::path(pools[static_cast<size_t>(t)].back()->path()) / "pproc_6120");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& path : left) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    for (const auto& each : pools) {
        for (const auto& pool : each) {
            EXPECT_TRUE(fs::is_socket(fs::path(pool->path()) / "pproc_6120")) << pool->path();
        }
    }
}

}  // namespace
