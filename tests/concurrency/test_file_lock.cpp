// Shared and exclusive flock locks of KZ::file_shared_mutex.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "Utilities/kz_exception.h"
#include "Utilities/kz_file_lock.h"
#include "tests/concurrency/kz_process_helpers.h"

namespace {

namespace fs = std::filesystem;

// Checks the locks of KZ::file_shared_mutex against holders in the same process and in a child
// process, then its misuse errors, moves and destruction. The fixture gives each test a directory
// and a lock path but no lock file, since the mutex creates that. In do_lock the first argument
// asks for an exclusive lock, and the second for an answer at once instead of a wait. Two mutexes
// on one path can stand for two programs, because flock conflicts are between open files and not
// between processes.
class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / kztest::uniqueName("kz_file_lock_test");
        fs::create_directories(m_dir);
        m_path = (m_dir / "cache.lock").string();
    }
    void TearDown() override
    {
        // With an error_code, remove_all reports a failed removal there instead of throwing out of
        // the teardown.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    fs::path m_dir;
    std::string m_path;
};

// Runs f, which must raise a KZException, and returns it.
template <typename F>
KZException raisedBy(F&& f)
{
    try {
        f();
    } catch (const KZException& e) {
        return e;
    }
    // ADD_FAILURE records the failure without returning, which ASSERT macros cannot do in a
    // function with a result. The placeholder's ERR_NONE then fails the caller's check of the id
    // too.
    ADD_FAILURE() << "no KZException raised";
    return KZException("", KZ::ERR_NONE, KZ::WARNING);
}

TEST_F(FileLockTest, CreatesTheLockFileWhenMissing)
{
    ASSERT_FALSE(fs::exists(m_path));
    KZ::file_shared_mutex lock(m_path);
    ASSERT_TRUE(fs::exists(m_path));
    // st_mode also holds the file type, so only the permission bits are compared. A umask of 022
    // would cut a plain creation with 0666 down to 0644.
    struct stat status {};
    ASSERT_EQ(::stat(m_path.c_str(), &status), 0);
    // Any user can open it to lock it, whatever the umask.
    EXPECT_EQ(status.st_mode & 0777, 0666u);
}

struct TryCase {
    const char* name;
    bool held_exclusive;
    bool try_exclusive;
    bool expected;
};

TEST_F(FileLockTest, TryLockAgainstAnotherHolder)
{
    const TryCase cases[] = {
        {"shared beside shared", false, false, true},
        {"exclusive beside shared", false, true, false},
        {"shared beside exclusive", true, false, false},
        {"exclusive beside exclusive", true, true, false},
    };
    for (const TryCase& c : cases) {
        SCOPED_TRACE(c.name);
        KZ::file_shared_mutex holder(m_path);
        KZ::file_shared_mutex other(m_path);  // same path, own open file: excluded like another process
        ASSERT_TRUE(holder.do_lock(c.held_exclusive, true));
        EXPECT_EQ(other.do_lock(c.try_exclusive, true), c.expected);
        EXPECT_EQ(other.locked(), c.expected);
        // A refused try must not be followed by do_unlock, which raises when nothing is locked.
        if (other.locked()) {
            other.do_unlock();
        }
        holder.do_unlock();
        // Once the holder let go, the same request succeeds.
        EXPECT_TRUE(other.do_lock(c.try_exclusive, true));
        other.do_unlock();
    }
}

TEST_F(FileLockTest, BlockingLockWaitsForTheHolder)
{
    KZ::file_shared_mutex holder(m_path);
    ASSERT_TRUE(holder.do_lock(true, false));
    // Without launch::async the call could be deferred: wait_for would not report a timeout, and
    // the lock would only be tried inside get().
    auto waiter = std::async(std::launch::async, [this] {
        KZ::file_shared_mutex other(m_path);
        const bool taken = other.do_lock(false, false);
        other.do_unlock();
        return taken;
    });
    // This has to stay a non-fatal check. Returning here would destroy the future first, which
    // waits for its thread, while the holder that blocks the thread is still locked.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    holder.do_unlock();
    EXPECT_TRUE(waiter.get());
}

TEST_F(FileLockTest, LockOfAnotherProcessExcludesUntilThatProcessEnds)
{
    kztest::SignalPipe locked;
    kztest::ChildProcess child([&] {
        KZ::file_shared_mutex lock(m_path);
        if (!lock.do_lock(true, false)) {
            return 1;
        }
        locked.send('L');
        ::pause();  // holds the lock until killed
        return 0;
    });
    ASSERT_TRUE(child.started());
    ASSERT_EQ(locked.receive(), 'L');

    KZ::file_shared_mutex lock(m_path);
    EXPECT_FALSE(lock.do_lock(false, true));
    child.kill();
    // kill only sends the signal. The lock goes when the process has ended, so the next try must
    // come after the wait.
    child.wait();
    EXPECT_TRUE(lock.do_lock(false, true));  // the kernel dropped the dead process's lock
    lock.do_unlock();
}

TEST_F(FileLockTest, UsageErrorsRaiseWithThePath)
{
    KZ::file_shared_mutex lock(m_path);
    ASSERT_TRUE(lock.do_lock(false, false));
    // flock itself would convert a shared lock to an exclusive one; the mutex treats the second
    // request as misuse and keeps the lock it has.
    KZException twice = raisedBy([&] { lock.do_lock(true, true); });
    EXPECT_EQ(twice.id(), KZ::ERR_INCORRECT_API_USAGE);
    EXPECT_EQ(twice.type(), KZ::ERROR);
    EXPECT_NE(std::string(twice.what()).find("Attempting to acquire lock when already locked: " + m_path),
              std::string::npos)
        << twice.what();
    EXPECT_TRUE(lock.locked());

    lock.do_unlock();
    KZException not_locked = raisedBy([&] { lock.do_unlock(); });
    EXPECT_EQ(not_locked.id(), KZ::ERR_INCORRECT_API_USAGE);
    EXPECT_NE(std::string(not_locked.what()).find("Attempting to unlock when not locked: " + m_path),
              std::string::npos)
        << not_locked.what();
}

TEST_F(FileLockTest, MissingDirectoryRaisesOnOpen)
{
    const std::string path = (m_dir / "missing" / "cache.lock").string();
    KZException e = raisedBy([&] { KZ::file_shared_mutex lock(path); });
    EXPECT_EQ(e.id(), KZ::ERR_FILE_OPERATION);
    EXPECT_NE(std::string(e.what()).find("Failed to open lock file: " + path), std::string::npos) << e.what();
}

TEST_F(FileLockTest, MoveCarriesTheLockAndLeavesAnInvalidSource)
{
    KZ::file_shared_mutex source(m_path);
    ASSERT_TRUE(source.do_lock(true, true));
    KZ::file_shared_mutex moved(std::move(source));
    EXPECT_TRUE(moved.locked());
    EXPECT_FALSE(source.locked());  // NOLINT(bugprone-use-after-move): the moved-from state is part of the contract

    KZException e = raisedBy([&] { source.do_lock(true, true); });
    EXPECT_EQ(e.id(), KZ::ERR_INCORRECT_API_USAGE);
    EXPECT_NE(std::string(e.what()).find("Attempting to lock with invalid file descriptor (moved-from object?): "),
              std::string::npos)
        << e.what();

    KZ::file_shared_mutex other(m_path);
    EXPECT_FALSE(other.do_lock(false, true));  // the moved lock is still held
    moved.do_unlock();
    EXPECT_TRUE(other.do_lock(false, true));
    other.do_unlock();
}

TEST_F(FileLockTest, DestructionReleasesAHeldLock)
{
    {
        KZ::file_shared_mutex lock(m_path);
        ASSERT_TRUE(lock.do_lock(true, false));
    }
    KZ::file_shared_mutex other(m_path);
    // An exclusive try conflicts with a leftover lock of either kind, and fails at once where a
    // blocking call would hang.
    EXPECT_TRUE(other.do_lock(true, true));
    other.do_unlock();
}

}  // namespace
