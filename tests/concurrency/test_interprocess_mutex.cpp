// Named inter-process mutexes on shared-memory objects, what another local
// user can do to them, and the abstract-socket spin lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Utilities/kz_file_lock.h"
#include "Utilities/kz_file_logger.h"
#include "tests/concurrency/kz_process_helpers.h"
#include "tests/support/kz_planted_files.h"
#include "tests/support/kz_python_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;
using Spinlock = KZ::InterprocessMutex::InterprocessSpinlock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Gives each test a shared-memory name of its own and removes the object afterwards.
class InterprocessMutexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(test.begin(), test.end(), '/', '_');  // parameterised names carry "/"
        m_name = "/" + kztest::uniqueName("kz_mutex_test_" + test);
        ::shm_unlink(m_name.c_str());
    }
    void TearDown() override { ::shm_unlink(m_name.c_str()); }

    std::string m_name;
};

// Runs f, which must raise std::runtime_error, and returns its text.
template <typename F>
std::string runtimeErrorOf(F&& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no std::runtime_error raised";
    return std::string();
}

// A child that takes the mutex, reports 'L' and holds it until killed.
int holdUntilKilled(const std::string& name, const kztest::SignalPipe& report)
{
    KZ::InterprocessMutex mutex(name);
    if (!mutex.lock(-1)) {
        return 1;
    }
    report.send('L');
    for (;;) {
        ::pause();
    }
}

// A child that takes the mutex, reports 'L', waits for the release signal,
// holds on linger_us longer and unlocks.
int holdUntilReleased(const std::string& name, const kztest::SignalPipe& report, const kztest::SignalPipe& release,
                      useconds_t linger_us = 0)
{
    KZ::InterprocessMutex mutex(name);
    if (!mutex.lock(-1)) {
        return 1;
    }
    report.send('L');
    release.receive();
    if (linger_us > 0) {
        ::usleep(linger_us);
    }
    mutex.unlock();
    return 0;
}

// The lock is the kernel's, on the object: nothing is stored in it.
TEST_F(InterprocessMutexTest, CreatesAnEmptySharedObjectForEveryone)
{
    const mode_t mask = ::umask(077);  // narrower than any user's default
    std::optional<KZ::InterprocessMutex> mutex(std::in_place, m_name);
    ::umask(mask);
    struct stat status {};
    ASSERT_EQ(::stat(("/dev/shm" + m_name).c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_mode & 0777, 0666u);  // the file-creation mask did not narrow it
    EXPECT_TRUE(mutex->lock(0));
    mutex->unlock();
}

TEST_F(InterprocessMutexTest, SharedObjectOutlivesItsCreator)
{
    { KZ::InterprocessMutex creator(m_name); }
    EXPECT_EQ(::access(("/dev/shm" + m_name).c_str(), F_OK), 0);
    KZ::InterprocessMutex later(m_name);
    EXPECT_TRUE(later.lock(0));
    later.unlock();
}

TEST_F(InterprocessMutexTest, HeldByAnotherProcessTryAndTimeoutFail)
{
    kztest::SignalPipe report;
    kztest::ChildProcess holder([&] { return holdUntilKilled(m_name, report); });
    ASSERT_EQ(report.receive(), 'L');

    KZ::InterprocessMutex mutex(m_name);
    auto start = Clock::now();
    EXPECT_FALSE(mutex.lock(0));
    EXPECT_LT(millisecondsSince(start), 500.0);

    start = Clock::now();
    EXPECT_FALSE(mutex.lock(100));
    const double elapsed = millisecondsSince(start);
    EXPECT_GE(elapsed, 95.0);
    EXPECT_LT(elapsed, 3000.0);
}

TEST_F(InterprocessMutexTest, LockWithTimeoutSucceedsWhenReleasedInTime)
{
    kztest::SignalPipe report;
    kztest::SignalPipe release;
    kztest::ChildProcess holder([&] { return holdUntilReleased(m_name, report, release); });
    ASSERT_EQ(report.receive(), 'L');
    KZ::InterprocessMutex mutex(m_name);
    ASSERT_FALSE(mutex.lock(0));
    release.send('R');
    EXPECT_TRUE(mutex.lock(10000));
    mutex.unlock();
    EXPECT_EQ(holder.wait(), 0);
}

// The object's destruction releases a mutex only when the destroying thread
// holds it: a hold of another thread stays, and still ends with that thread.
TEST_F(InterprocessMutexTest, DestructionReleasesOnlyTheDestroyingThreadsHold)
{
    {
        KZ::InterprocessMutex held(m_name);
        ASSERT_TRUE(held.lock(0));
    }
    KZ::InterprocessMutex probe(m_name);
    ASSERT_TRUE(probe.lock(0)) << "the destroying holder did not release it";
    probe.unlock();

    std::optional<KZ::InterprocessMutex> other_threads(std::in_place, m_name);
    std::promise<void> locked;
    std::promise<void> destroyed;
    std::thread holder([&] {
        ASSERT_TRUE(other_threads->lock(0));
        locked.set_value();
        destroyed.get_future().wait();
    });
    locked.get_future().wait();
    other_threads.reset();
    EXPECT_FALSE(probe.lock(0)) << "destroyed on another thread, yet released";
    destroyed.set_value();
    holder.join();
    EXPECT_TRUE(probe.lock(0)) << "the holder ended, yet the mutex stayed held";
    probe.unlock();
}

// A forked child inherits the object but not the parent thread's hold:
// dropping the object there neither releases the parent's mutex nor breaks it.
TEST_F(InterprocessMutexTest, ForkedChildDroppingItsCopyLeavesTheParentsHold)
{
    std::optional<KZ::InterprocessMutex> mutex(std::in_place, m_name);
    ASSERT_TRUE(mutex->lock(0));
    kztest::ChildProcess child([&] {
        mutex.reset();
        KZ::InterprocessMutex probe(m_name);
        return probe.lock(0) ? 1 : 0;
    });
    EXPECT_EQ(child.wait(), 0) << "the child took the parent's mutex";
    EXPECT_NO_THROW(mutex->unlock());
    KZ::InterprocessMutex probe(m_name);
    EXPECT_TRUE(probe.lock(0));
    probe.unlock();
}

// Every way of locking takes over a mutex whose holder was killed.
class KilledHolderTest : public InterprocessMutexTest, public ::testing::WithParamInterface<double> {};

TEST_P(KilledHolderTest, IsTakenOverAndTheMutexWorksAfterwards)
{
    const double timeout_ms = GetParam();
    {
        kztest::SignalPipe report;
        kztest::ChildProcess holder([&] { return holdUntilKilled(m_name, report); });
        ASSERT_EQ(report.receive(), 'L');
        holder.kill();
        ASSERT_EQ(holder.wait(), 128 + SIGKILL);
    }
    KZ::InterprocessMutex mutex(m_name);
    EXPECT_TRUE(mutex.lock(timeout_ms));  // owner died: repaired and taken
    mutex.unlock();

    // Normal service afterwards: another process takes it, and we are excluded meanwhile.
    kztest::SignalPipe report;
    kztest::SignalPipe release;
    kztest::ChildProcess next([&] {
        KZ::InterprocessMutex own(m_name);
        if (!own.lock(-1)) {
            return 1;
        }
        report.send('L');
        release.receive();
        own.unlock();
        return 0;
    });
    ASSERT_EQ(report.receive(), 'L');
    EXPECT_FALSE(mutex.lock(0));
    release.send('R');
    EXPECT_EQ(next.wait(), 0);
    EXPECT_TRUE(mutex.lock(0));
    mutex.unlock();
}

INSTANTIATE_TEST_SUITE_P(LockTimeouts, KilledHolderTest, ::testing::Values(-1.0, 0.0, 5000.0));

TEST_F(InterprocessMutexTest, ProcessesCreatingTheSameMutexAtOnceShareOne)
{
    constexpr int kProcesses = 6;
    constexpr int kRounds = 300;
    // Plain counter in anonymous shared memory, guarded only by the mutex under test.
    void* shared = ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    volatile long* counter = static_cast<volatile long*>(shared);
    *counter = 0;

    kztest::SignalPipe go;
    std::vector<std::unique_ptr<kztest::ChildProcess>> children;
    for (int p = 0; p < kProcesses; ++p) {
        children.push_back(std::make_unique<kztest::ChildProcess>([&] {
            if (go.receive() != 'G') {
                return 2;
            }
            KZ::InterprocessMutex mutex(m_name);  // all create at the same moment
            for (int i = 0; i < kRounds; ++i) {
                if (!mutex.lock(-1)) {
                    return 1;
                }
                const long seen = *counter;
                sched_yield();
                *counter = seen + 1;
                mutex.unlock();
            }
            return 0;
        }));
    }
    for (int p = 0; p < kProcesses; ++p) {
        go.send('G');
    }
    for (auto& child : children) {
        EXPECT_EQ(child->wait(), 0);
    }
    EXPECT_EQ(*counter, static_cast<long>(kProcesses) * kRounds);
    ::munmap(shared, sizeof(long));
}

TEST_F(InterprocessMutexTest, MovedMutexKeepsWorkingAndTheSourceIsEmpty)
{
    std::vector<KZ::InterprocessMutex> mutexes;
    mutexes.emplace_back(m_name);
    mutexes.reserve(8);  // relocates by move
    ASSERT_TRUE(mutexes[0].lock(0));
    KZ::InterprocessMutex second(m_name);
    EXPECT_FALSE(second.lock(0));  // another object in this process on another thread would be excluded too
    mutexes[0].unlock();

    KZ::InterprocessMutex moved(std::move(mutexes[0]));
    EXPECT_TRUE(moved.lock(0));
    moved.unlock();
    const std::string error = runtimeErrorOf([&] { mutexes[0].lock(0); });
    EXPECT_EQ(error.rfind("Fail to acquire mutex", 0), 0u) << error;
}

TEST_F(InterprocessMutexTest, InvalidNameRaisesWithTheNameAndTheSystemReason)
{
    const std::string bad = m_name + "/nested";
    const std::string error = runtimeErrorOf([&] { KZ::InterprocessMutex mutex(bad); });
    EXPECT_EQ(error, "Fail to open shared memory object '" + bad + "': Invalid argument");
    // The failed constructor released its spin lock.
    EXPECT_NO_THROW(Spinlock(bad + "_lock", 0));
}

// Whatever someone put at a device mutex's name in /dev/shm is refused at
// once, naming the path, what is there and its owner: nothing waits on a
// FIFO, no link is followed, nothing else is mapped as the mutex.
TEST_F(InterprocessMutexTest, AnythingButItsOwnObjectAtTheNameIsRefusedNamingThePathAndOwner)
{
    const std::string path = "/dev/shm" + m_name;
    const std::string target = path + "_target";
    for (const kztest::PlantedCase& c : kztest::plantedCases()) {
        SCOPED_TRACE(c.name);
        if (!kztest::plantedCasePlayable(c.kind)) {
            continue;  // playing another user needs root
        }
        ASSERT_TRUE(kztest::plant(c.kind, path, target));
        const std::string outcome = kztest::childOutcome(
            [&] {
                try {
                    KZ::InterprocessMutex mutex(m_name);
                    return std::string("no error");
                } catch (const std::runtime_error& error) {
                    return std::string(error.what());
                }
            },
            kztest::engineUserFor(c.kind));
        EXPECT_EQ(outcome.rfind("Fail to open shared memory object '" + m_name + "': " + path + ": " +
                                    kztest::plantedText(c.kind),
                                0),
                  0u)
            << outcome;
        struct stat status {};
        EXPECT_NE(::stat(target.c_str(), &status), 0) << "nothing was made through the link";
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        std::filesystem::remove_all(target, ignored);
    }
}

// A creator that ended between making the object for every user and sizing
// it leaves an empty object that the next process initialises, whichever
// user it runs as: it cannot change another user's object's mode, and need not.
TEST_F(InterprocessMutexTest, AnEmptyObjectLeftByAnotherUsersCreatorIsInitialisedByTheNextUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "playing another user needs root";
    }
    const int fd = ::shm_open(m_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    ::close(fd);
    const std::string outcome = kztest::childOutcome(
        [&] {
            try {
                KZ::InterprocessMutex mutex(m_name);
                const bool locked = mutex.lock(0);
                if (locked) {
                    mutex.unlock();
                }
                return std::string(locked ? "locked" : "not locked");
            } catch (const std::runtime_error& error) {
                return std::string(error.what());
            }
        },
        kztest::otherUser());
    EXPECT_EQ(outcome, "locked");
    KZ::InterprocessMutex mutex(m_name);
    EXPECT_TRUE(mutex.lock(0));
    mutex.unlock();
}

// ---- What another local user can do to a mutex's object --------------------

// What a local user may do to an object that every user may write.
enum class Spoil { Truncate, Grow, AllOnes, RandomBytes, HeldByProcessOne };

struct SpoilCase {
    Spoil spoil;
    const char* name;
};

const SpoilCase kSpoilCases[] = {
    {Spoil::Truncate, "truncated to nothing"},
    {Spoil::Grow, "grown to 1 MiB"},
    {Spoil::AllOnes, "40 bytes of 0xFF written"},
    {Spoil::RandomBytes, "40 random bytes written"},
    {Spoil::HeldByProcessOne, "a mutex held by process 1 written"},
};

// Does it to the object at path: "spoiled", or why not.
std::string spoilObject(const std::string& path, Spoil spoil)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::string("cannot open: ") + std::strerror(errno);
    }
    unsigned char bytes[40];
    std::memset(bytes, 0xFF, sizeof(bytes));
    bool done = true;
    switch (spoil) {
        case Spoil::Truncate:
            done = ::ftruncate(fd, 0) == 0;
            break;
        case Spoil::Grow:
            done = ::ftruncate(fd, 1 << 20) == 0;
            break;
        case Spoil::AllOnes:
            done = ::pwrite(fd, bytes, sizeof(bytes), 0) == static_cast<ssize_t>(sizeof(bytes));
            break;
        case Spoil::RandomBytes: {
            std::random_device random;
            for (unsigned char& byte : bytes) {
                byte = static_cast<unsigned char>(random());
            }
            done = ::pwrite(fd, bytes, sizeof(bytes), 0) == static_cast<ssize_t>(sizeof(bytes));
            break;
        }
        case Spoil::HeldByProcessOne: {
            // A robust, process-shared mutex whose owner is thread 1.
            std::memset(bytes, 0, sizeof(bytes));
            const int image[] = {1, 0, 1, 1, 0x90};  // lock word, count, owner, users, kind
            std::memcpy(bytes, image, sizeof(image));
            done = ::pwrite(fd, bytes, sizeof(bytes), 0) == static_cast<ssize_t>(sizeof(bytes));
            break;
        }
    }
    const int error = errno;
    ::close(fd);
    return done ? "spoiled" : std::string("failed: ") + std::strerror(error);
}

// Whether a process of its own takes the mutex within timeout_ms (a fresh
// process: one started after whatever was done to the object).
bool takenByANewProcess(const std::string& name, double timeout_ms)
{
    kztest::ChildProcess probe([&] {
        KZ::InterprocessMutex mutex(name);
        if (!mutex.lock(timeout_ms)) {
            return 1;
        }
        mutex.unlock();
        return 0;
    });
    return probe.waitFor(60000) == 0;
}

// Another user (nobody, when this runs as root; else a second process of
// this user) truncates, grows or overwrites the object while a process
// takes and releases the mutex over and over. That process goes on and ends
// normally, a process started afterwards takes the mutex at once, and the
// mutex still excludes: nothing in the object counts.
TEST_F(InterprocessMutexTest, AnotherUserSpoilingTheObjectNeitherKillsNorLocksOutItsUsers)
{
    const std::string path = "/dev/shm" + m_name;
    for (const SpoilCase& c : kSpoilCases) {
        SCOPED_TRACE(c.name);
        ::shm_unlink(m_name.c_str());
        kztest::SignalPipe report;
        kztest::SignalPipe stop;
        kztest::ChildProcess user([&] {
            KZ::InterprocessMutex mutex(m_name);
            for (int round = 0;; ++round) {
                if (!mutex.lock(-1)) {
                    return 1;
                }
                mutex.unlock();
                if (round == 0) {
                    report.send('R');
                }
                if (stop.receive(0) == 'S') {
                    break;
                }
            }
            for (int round = 0; round < 200; ++round) {
                if (!mutex.lock(-1)) {
                    return 1;
                }
                mutex.unlock();
            }
            return 0;
        });
        ASSERT_EQ(report.receive(), 'R');
        const auto spoil = [&] { return spoilObject(path, c.spoil); };
        EXPECT_EQ(::geteuid() == 0 ? kztest::childOutcome(spoil, kztest::otherUser()) : kztest::childOutcome(spoil),
                  "spoiled");
        stop.send('S');
        EXPECT_EQ(user.waitFor(60000), 0) << "128 + 7 is SIGBUS";

        EXPECT_TRUE(takenByANewProcess(m_name, 0));
        KZ::InterprocessMutex mutex(m_name);
        ASSERT_TRUE(mutex.lock(0));
        EXPECT_FALSE(takenByANewProcess(m_name, 0));
        const auto start = Clock::now();
        EXPECT_FALSE(takenByANewProcess(m_name, 100));
        EXPECT_LT(millisecondsSince(start), 30000.0);
        mutex.unlock();
        EXPECT_TRUE(takenByANewProcess(m_name, 5000));
    }
}

// Another user's process that holds the mutex is waited for until the
// timeout, like any holder, and the log names it; the mutex is taken once
// that process ends.
TEST_F(InterprocessMutexTest, AnotherUsersHoldIsWaitedForUntilTheTimeoutNamedAndEndsWithItsProcess)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "playing another user needs root";
    }
    { KZ::InterprocessMutex creator(m_name); }
    kztest::SignalPipe report;
    kztest::ChildProcess holder([&] {
        const auto [uid, gid] = kztest::otherUser();
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            return 2;
        }
        return holdUntilKilled(m_name, report);
    });
    ASSERT_EQ(report.receive(), 'L');
    KZ::InterprocessMutex mutex(m_name);
    const auto start = Clock::now();
    EXPECT_FALSE(mutex.lock(100));
    EXPECT_LT(millisecondsSince(start), 30000.0);
    const std::string told = "Waiting for the device lock '" + m_name + "' (/dev/shm" + m_name + "), held by process " +
                             std::to_string(holder.pid()) + " of " + kztest::ownerText(kztest::otherUser().first);
    const std::string log = kztest::readAll(KZ::FileLogger::get_FileLogger().filePath());
    EXPECT_NE(log.find(told), std::string::npos) << log;
    holder.kill();
    ASSERT_EQ(holder.wait(), 128 + SIGKILL);
    EXPECT_TRUE(mutex.lock(5000));
    mutex.unlock();
}

// Every user may bind any abstract socket name: one held by another user's
// process is reported, naming it, once its timeout has passed, and a device
// mutex of a related name neither waits for it nor fails.
TEST_F(InterprocessMutexTest, ASpinLockNameHeldByAnotherUserIsReportedAndTheMutexDoesNotNeedIt)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "playing another user needs root";
    }
    const std::string lock_name = m_name + "_lock";
    kztest::SignalPipe report;
    kztest::ChildProcess squatter([&] {
        const auto [uid, gid] = kztest::otherUser();
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            return 2;
        }
        Spinlock held(lock_name, 500);
        report.send('L');
        for (;;) {
            ::pause();
        }
    });
    ASSERT_EQ(report.receive(), 'L');

    auto start = Clock::now();
    const std::string error = runtimeErrorOf([&] { Spinlock taken(lock_name, 100); });
    EXPECT_EQ(error, "Timeout while acquiring spinlock '" + lock_name + "': Address already in use");
    EXPECT_GE(millisecondsSince(start), 95.0);
    EXPECT_LT(millisecondsSince(start), 30000.0);

    std::optional<KZ::InterprocessMutex> mutex;
    EXPECT_NO_THROW(mutex.emplace(m_name));
    ASSERT_TRUE(mutex);
    EXPECT_TRUE(mutex->lock(0));
    mutex->unlock();
    EXPECT_NO_THROW(mutex.reset());
}

// A process that forks while it holds the mutex and then dies leaves it
// free, although its child lives on with copies of its descriptors: the
// child holds none of its parent's locks.
TEST_F(InterprocessMutexTest, AForkedChildOutlivingTheHolderDoesNotKeepTheMutexHeld)
{
    int pid_pipe[2];
    ASSERT_EQ(::pipe(pid_pipe), 0);
    kztest::SignalPipe report;
    kztest::ChildProcess holder([&] {
        KZ::InterprocessMutex mutex(m_name);
        if (!mutex.lock(-1)) {
            return 1;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            for (int fd = 0; fd < 3; ++fd) {
                ::close(fd);  // holds nothing of the test's output open
            }
            ::sleep(120);
            ::_exit(0);
        }
        (void)!::write(pid_pipe[1], &child, sizeof(child));
        report.send(child > 0 ? 'L' : 'F');
        for (;;) {
            ::pause();
        }
    });
    ::close(pid_pipe[1]);
    ASSERT_EQ(report.receive(), 'L');
    pid_t child = 0;
    ASSERT_EQ(::read(pid_pipe[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
    ::close(pid_pipe[0]);
    KZ::InterprocessMutex mutex(m_name);
    EXPECT_FALSE(mutex.lock(0));
    holder.kill(SIGKILL);
    ASSERT_EQ(holder.wait(), 128 + SIGKILL);
    EXPECT_EQ(::kill(child, 0), 0) << "the holder's child should still live";
    EXPECT_TRUE(mutex.lock(5000)) << "the holder's child kept it";
    mutex.unlock();
    ::kill(child, SIGKILL);
}

TEST(InterprocessMutexErrors, SystemErrorTextNamesObjectAndReason)
{
    errno = ENOENT;
    const std::string error = runtimeErrorOf([] { KZ::InterprocessMutex::systemErrorThrow("Fail to x", "obj"); });
    EXPECT_EQ(error, "Fail to x 'obj': No such file or directory");
}

TEST(InterprocessSpinlock, TakenNameTimesOutAndIsFreeOnceReleased)
{
    const std::string name = kztest::uniqueName("kz_spinlock_test_taken");
    {
        Spinlock holder(name, 500);
        const auto start = Clock::now();
        const std::string error = runtimeErrorOf([&] { Spinlock second(name, 50); });
        const double elapsed = millisecondsSince(start);
        EXPECT_EQ(error, "Timeout while acquiring spinlock '" + name + "': Address already in use");
        EXPECT_GE(elapsed, 45.0);
        EXPECT_LT(elapsed, 3000.0);
    }
    const auto start = Clock::now();
    EXPECT_NO_THROW(Spinlock again(name, 50));
    EXPECT_LT(millisecondsSince(start), 500.0);
}

TEST(InterprocessSpinlock, IsFreedWhenTheHoldingProcessEnds)
{
    const std::string name = kztest::uniqueName("kz_spinlock_test_process");
    kztest::SignalPipe report;
    kztest::ChildProcess holder([&] {
        Spinlock lock(name, 500);
        report.send('L');
        ::usleep(200 * 1000);
        ::_exit(0);  // ends without running the destructor: the kernel frees the name
        return 0;
    });
    ASSERT_EQ(report.receive(), 'L');
    EXPECT_THROW(Spinlock(name, 0), std::runtime_error);
    const auto start = Clock::now();
    EXPECT_NO_THROW(Spinlock(name, 10000));
    EXPECT_LT(millisecondsSince(start), 5000.0);
    EXPECT_EQ(holder.wait(), 0);
}

TEST(InterprocessSpinlock, NamesAreCutTo106Bytes)
{
    const std::string prefix = kztest::uniqueName("kz_spinlock_test_long");
    const std::string base = prefix + std::string(106 - prefix.size(), 'x');
    Spinlock holder(base + "A", 500);
    // Differs only after byte 106: the same lock.
    EXPECT_THROW(Spinlock(base + "B", 0), std::runtime_error);
    // Differs within the first 106 bytes: another lock.
    EXPECT_NO_THROW(Spinlock(base.substr(0, 105) + "yA", 0));
}

}  // namespace

namespace {

// An infinite or huge timeout under contention waits without limit (until the
// holder lets go) instead of failing; a NaN timeout is refused clearly.
TEST_F(InterprocessMutexTest, InfiniteOrHugeTimeoutWaitsAndNaNIsRefused)
{
    for (const double timeout_ms : {std::numeric_limits<double>::infinity(), 1e13, 1e300}) {
        kztest::SignalPipe report;
        kztest::SignalPipe release;
        // Holds on 100 ms after the release signal: the parent is waiting by then.
        kztest::ChildProcess holder([&] { return holdUntilReleased(m_name, report, release, 100000); });
        ASSERT_EQ(report.receive(), 'L');
        KZ::InterprocessMutex mutex(m_name);
        release.send('R');
        bool taken = false;
        EXPECT_NO_THROW(taken = mutex.lock(timeout_ms)) << timeout_ms;
        EXPECT_TRUE(taken) << timeout_ms;
        if (taken) {
            mutex.unlock();
        }
        EXPECT_EQ(holder.wait(), 0);
    }
    KZ::InterprocessMutex mutex(m_name);
    EXPECT_THROW(mutex.lock(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
    EXPECT_THROW(Spinlock(m_name + "_nan", std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
}

// An unlock that the mutex refuses (this thread does not hold it) is an
// error, not silently ignored.
TEST_F(InterprocessMutexTest, RefusedUnlockRaises)
{
    KZ::InterprocessMutex mutex(m_name);
    ASSERT_TRUE(mutex.lock(0));
    std::string message;
    std::thread([&] { message = runtimeErrorOf([&] { mutex.unlock(); }); }).join();
    EXPECT_NE(message.find("Fail to release mutex"), std::string::npos) << message;
    mutex.unlock();  // the holder still can
    EXPECT_TRUE(mutex.lock(0));
    mutex.unlock();
}

}  // namespace
