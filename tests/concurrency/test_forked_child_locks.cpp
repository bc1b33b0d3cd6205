// What a forked child gets of its parent's locks: none. A program that holds
// a lock forks a child that only waits (a worker pool's process, say) and
// then ends: another program gets the lock while the child lives. And the
// child's start lets go of nothing of its parent's: while the parent lives
// the lock stays its own. (The child closes its copy of each lock
// descriptor; an unlock there would release the parent's lock, which the
// child shares.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/PrePostProcessors/kz_postprocess_client_endpoint.h"
#include "Core/PrePostProcessors/kz_postprocess_client_sweep.h"
#include "Utilities/kz_file_lock.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_interprocess_mutex.h"
#include "Utilities/kz_lock_descriptor.h"
#include "tests/concurrency/kz_process_helpers.h"
#include "tests/support/kz_planted_files.h"

namespace {

namespace fs = std::filesystem;

// One kind of lock the engine takes: take() holds it in this process for as
// long as the returned object lives; free() tells, in another process and
// without waiting, whether it could be taken now.
struct LockKindCase {
    const char* name;
    std::function<std::shared_ptr<void>(const std::string& where)> take;
    std::function<bool(const std::string& where)> free;
};

struct HeldDevice {
    explicit HeldDevice(const std::string& name) : mutex(name)
    {
        if (!mutex.lock(-1)) {
            throw std::runtime_error("device not taken");
        }
    }
    KZ::InterprocessMutex mutex;
};

bool deviceFree(const std::string& name)
{
    KZ::InterprocessMutex mutex(name);
    const bool taken = mutex.lock(0);
    if (taken) {
        mutex.unlock();
    }
    return taken;
}

std::shared_ptr<void> lockFileHeld(const std::string& path, bool exclusive)
{
    auto lock = std::make_shared<KZ::file_shared_mutex>(path);
    if (!lock->do_lock(exclusive, false)) {
        throw std::runtime_error("lock file not taken");
    }
    return lock;
}

bool lockFileFree(const std::string& path)
{
    KZ::file_shared_mutex lock(path);
    return lock.try_lock();
}

std::string traceFileName()
{
    return "forked_child_trace.txt";
}

bool spinLockFree(const std::string& name)
{
    try {
        KZ::InterprocessMutex::InterprocessSpinlock lock(name, 0);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

const std::vector<LockKindCase>& lockKinds()
{
    static const std::vector<LockKindCase> kinds = {
        {"device mutex", [](const std::string& where) { return std::make_shared<HeldDevice>(where); }, deviceFree},
        {"lock file, exclusive (a plug-in's process lock)",
         [](const std::string& where) { return lockFileHeld(where, true); }, lockFileFree},
        {"lock file, shared (a cached model in use)",
         [](const std::string& where) { return lockFileHeld(where, false); }, lockFileFree},
        {"claimed trace or log file",
         [](const std::string& where) {
             KZ::FileHelper::notUsedFileInDirBackupAndGet(where, traceFileName());
             return std::shared_ptr<void>();
         },
         [](const std::string& where) {
             return KZ::FileHelper::notUsedFileInDirBackupAndGet(where, traceFileName()) ==
                    KZ::FileHelper::path_with_slash(where) + traceFileName();
         }},
        {"spin lock",
         [](const std::string& where) {
             return std::make_shared<KZ::InterprocessMutex::InterprocessSpinlock>(where, 1000);
         },
         spinLockFree},
        {"worker socket directory",
         [](const std::string& where) { return std::make_shared<KZ::WorkerSocketDirectory>(where); },
         [](const std::string& where) { return KZ::workerSocketDirectoriesSweep(where) > 0; }},
    };
    return kinds;
}

// The place of one case's lock: a name in /dev/shm, or a directory of its own.
std::string placeFor(size_t index, const std::string& directory)
{
    switch (index) {
        case 0:
            return "/" + kztest::uniqueName("kz_mutex_test_forked");
        case 1:
        case 2:
            return (fs::path(directory) / "model.lock").string();
        case 4:
            return kztest::uniqueName("kz_spin_test_forked");
        default:
            return directory;
    }
}

// Kills the waiting child at the end, whatever happened.
struct ChildKilled {
    pid_t pid;
    ~ChildKilled()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
        }
    }
};

// Whether the lock can be taken now, asked in a process of its own.
std::string freeNow(const LockKindCase& kind, const std::string& where)
{
    return kztest::childOutcome([&] { return std::string(kind.free(where) ? "free" : "held"); }, std::nullopt,
                                std::chrono::seconds(30));
}

TEST(ForkedChild, AWaitingChildOfAProgramThatEndedHoldsNoneOfItsLocks)
{
    for (size_t index = 0; index < lockKinds().size(); ++index) {
        const LockKindCase& kind = lockKinds()[index];
        SCOPED_TRACE(kind.name);
        std::string directory = (fs::temp_directory_path() / "kz-forked-locks-XXXXXX").string();
        ASSERT_NE(::mkdtemp(directory.data()), nullptr);
        const std::string where = placeFor(index, directory);

        kztest::SignalPipe from_program;
        kztest::SignalPipe to_program;
        kztest::SignalPipe from_child;
        int child_pid_pipe[2];
        ASSERT_EQ(::pipe(child_pid_pipe), 0);
        kztest::ChildProcess program([&] {
            const std::shared_ptr<void> held = kind.take(where);
            const pid_t child = ::fork();
            if (child == 0) {
                from_child.send('C');  // its fork handlers have run
                for (;;) {
                    ::pause();  // only waits
                }
            }
            if (::write(child_pid_pipe[1], &child, sizeof(child)) != sizeof(child)) {
                return 1;
            }
            from_program.send('L');
            to_program.receive(60000);
            ::_exit(0);  // ends holding it: the kernel lets go of what the program held
        });
        pid_t child = -1;
        ASSERT_EQ(::read(child_pid_pipe[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
        ::close(child_pid_pipe[0]);
        ::close(child_pid_pipe[1]);
        const ChildKilled child_killed{child};
        ASSERT_EQ(from_program.receive(), 'L');
        ASSERT_EQ(from_child.receive(), 'C');

        EXPECT_EQ(freeNow(kind, where), "held") << "the child's start let go of its parent's lock";
        to_program.send('E');
        EXPECT_EQ(program.waitFor(30000), 0);
        ASSERT_EQ(::kill(child, 0), 0) << "the child lives on";
        EXPECT_EQ(freeNow(kind, where), "free") << "the waiting child kept its parent's lock";

        std::error_code ignored;
        fs::remove_all(directory, ignored);
        if (index == 0) {
            ::unlink(("/dev/shm" + where).c_str());
        }
    }
}

// A fork in another thread while a lock descriptor is being opened leaves
// the child no copy of it: the fork waits until the descriptor is listed,
// and the child closes it. The opener lets the forking thread go as soon as
// it has opened, then gives the fork a while to happen before it returns
// (breaking the opener's contract on purpose): a fork allowed between the
// open and the listing happens in that while, and its child keeps the copy.
TEST(ForkedChild, AForkWhileALockDescriptorOpensLeavesTheChildNoCopyOfIt)
{
    constexpr int kForkGraceMs = 1500;
    constexpr int kBoundMs = 30000;
    kztest::SignalPipe to_forker;
    kztest::SignalPipe from_forker;
    std::atomic<int> opened_fd{-1};
    std::atomic<int> child_outcome{-1};
    std::thread forker([&] {
        if (to_forker.receive(kBoundMs) != 'F') {
            return;
        }
        const int fd = opened_fd.load();
        // 0 when the child has no descriptor fd, 1 when it still has it.
        kztest::ChildProcess child([fd] { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF ? 0 : 1; });
        from_forker.send('D');
        child_outcome = child.started() ? child.waitFor(kBoundMs) : -1;
    });

    bool forked_while_opening = false;
    KZ::LockDescriptor descriptor;
    const bool opened = descriptor.open([&] {
        KZ::FileDescriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        opened_fd = fd.get();
        to_forker.send(fd ? 'F' : 'X');
        forked_while_opening = fd && from_forker.receive(kForkGraceMs) == 'D';
        return fd;
    });
    forker.join();

    ASSERT_TRUE(opened);
    EXPECT_FALSE(forked_while_opening) << "a fork went ahead while a lock descriptor was open but not listed";
    EXPECT_EQ(child_outcome.load(), 0) << "the child kept an unlisted copy of the lock descriptor (1), or failed";
    EXPECT_EQ(descriptor.get(), opened_fd.load());
    EXPECT_FALSE(descriptor.closedByFork()) << "the parent's descriptor stays open";
}

}  // namespace
