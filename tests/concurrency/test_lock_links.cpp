// Hard links between the engine's lock objects: another user may make one
// file appear under two lock names (in /dev/shm, before the engine made
// either, or by linking the engine's own 0666 object to a name not made
// yet). A process that opened both would wait on its own hold for good; it
// refuses the second name at once instead, naming both paths and the owner.
// Links under names the engine does not use change nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Utilities/kz_file_lock.h"
#include "Utilities/kz_interprocess_mutex.h"
#include "tests/concurrency/kz_process_helpers.h"
#include "tests/support/kz_planted_files.h"
#include "tests/support/kz_python_helpers.h"

namespace {

// A device mutex or a lock file (a plug-in's process lock, a cache lock).
enum class LockKind { Device, File };

// One lock object of the engine, opened and taken as the engine does:
// device mutexes wait without limit, lock files exclusively.
class EngineLock {
public:
    EngineLock(LockKind kind, const std::string& path) : m_kind(kind)
    {
        if (kind == LockKind::Device) {
            m_device.emplace(path.substr(std::string("/dev/shm").size()));
        } else {
            m_file.emplace(path);
        }
    }
    bool take()
    {
        if (m_kind == LockKind::Device) {
            return m_device->lock(-1);
        }
        m_file->lock();
        return true;
    }

private:
    LockKind m_kind;
    std::optional<KZ::InterprocessMutex> m_device;
    std::optional<KZ::file_shared_mutex> m_file;
};

// Fresh names in /dev/shm, removed afterwards whatever they became.
class LockLinksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "playing another user needs root";
        }
        const std::string base = "/dev/shm/" + kztest::uniqueName("kz_mutex_test_links");
        m_first = base + "_first";
        m_second = base + "_second";
        m_unrelated = base + "_unrelated";
        TearDown();
    }
    void TearDown() override
    {
        for (const std::string& path : {m_first, m_second, m_unrelated}) {
            if (!path.empty()) {
                ::unlink(path.c_str());
            }
        }
    }

    // Runs body as the other user in a child; true when it returned 0.
    static bool asOtherUser(const std::function<bool()>& body)
    {
        return kztest::childOutcome([&] { return std::string(body() ? "ok" : "failed"); }, kztest::otherUser()) ==
               "ok";
    }

    // The other user makes path, a file all may read and write.
    static bool otherUserMakes(const std::string& path)
    {
        return asOtherUser([&] {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::close(fd) == 0;
        });
    }

    static bool otherUserLinks(const std::string& existing, const std::string& link)
    {
        return asOtherUser([&] { return ::link(existing.c_str(), link.c_str()) == 0; });
    }

    std::string m_first;
    std::string m_second;
    std::string m_unrelated;
};

// The engine's side in a child with a bound: takes the first lock, then
// opens and takes the second. Either the second is refused (the text), or
// both are held, or the child waited on itself (no answer).
std::string bothTaken(LockKind first_kind, const std::string& first, LockKind second_kind,
                      const std::string& second)
{
    return kztest::childOutcome(
        [&] {
            EngineLock held(first_kind, first);
            if (!held.take()) {
                return std::string("first not taken");
            }
            EngineLock next(second_kind, second);
            return std::string(next.take() ? "both held" : "second not taken");
        },
        std::nullopt, std::chrono::seconds(30));
}

std::string refusalPrefix(LockKind kind, const std::string& path)
{
    if (kind == LockKind::Device) {
        const std::string name = path.substr(std::string("/dev/shm").size());
        return "Fail to open shared memory object '" + name + "': " + path + ": ";
    }
    return "Failed to open lock file: " + path + ": ";
}

struct LinkCase {
    const char* name;
    LockKind first;
    LockKind second;
    bool engine_made_first;  // else another user made it before any engine
};

// Whether outcome is a raised error that tells refusal.
::testing::AssertionResult refusedTelling(const std::string& outcome, const std::string& refusal)
{
    if (outcome.rfind("raised: ", 0) == 0 && outcome.find(refusal) != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "outcome: " << outcome << "\nexpected a refusal telling: " << refusal;
}

// Two lock names, one file: the second name opened is refused at once,
// naming both paths and the file's owner, where the process used to wait on
// its own hold for good.
TEST_F(LockLinksTest, TwoLockNamesOfOneFileAreRefusedAtOnceNamingBothPathsAndTheOwner)
{
    const std::vector<LinkCase> cases = {
        {"two device names made by another user", LockKind::Device, LockKind::Device, false},
        {"a process lock file linked as a device name", LockKind::File, LockKind::Device, false},
        {"the engine's device object linked as a lock file not made yet", LockKind::Device, LockKind::File, true},
        {"the engine's lock file linked as a device name not made yet", LockKind::File, LockKind::Device, true},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        if (c.engine_made_first) {
            EngineLock made(c.first, m_first);  // mode 0666, owned by this user
        } else {
            ASSERT_TRUE(otherUserMakes(m_first));
        }
        ASSERT_TRUE(otherUserLinks(m_first, m_second));
        const uid_t owner = c.engine_made_first ? ::geteuid() : kztest::otherUser().first;
        const std::string outcome = bothTaken(c.first, m_first, c.second, m_second);
        EXPECT_TRUE(refusedTelling(outcome, refusalPrefix(c.second, m_second) + "it is a regular file owned by " +
                                                kztest::ownerText(owner) + " with mode 0666, the same file as " +
                                                m_first + ", which this process has open already"));
    }
}

// A forked child closes its parent's device descriptors (a lock the child
// took through them would be its parent's too) and opens the object again at
// its first lock: that open is checked against what the child holds, so the
// child is refused rather than waiting on its own hold.
TEST_F(LockLinksTest, AForkedChildReopeningADeviceIsRefusedWhenItHoldsTheSameFileUnderAnotherName)
{
    ASSERT_TRUE(otherUserMakes(m_first));
    ASSERT_TRUE(otherUserLinks(m_first, m_second));
    KZ::InterprocessMutex first(m_first.substr(std::string("/dev/shm").size()));
    const std::string outcome = kztest::childOutcome(
        [&] {
            KZ::file_shared_mutex second(m_second);
            second.lock();
            return std::string(first.lock(-1) ? "both held" : "first not taken");
        },
        std::nullopt, std::chrono::seconds(30));
    EXPECT_TRUE(refusedTelling(outcome, refusalPrefix(LockKind::Device, m_first) + "it is a regular file owned by " +
                                            kztest::ownerText(kztest::otherUser().first) +
                                            " with mode 0666, the same file as " + m_second +
                                            ", which this process has open already"));
    // The parent's own descriptor was never touched.
    EXPECT_TRUE(first.lock(0));
    first.unlock();
}

// Another user may link the engine's 0666 objects to names the engine does
// not use, at any time: the objects stay usable, and still exclude.
TEST_F(LockLinksTest, AnotherUsersLinkUnderAnUnrelatedNameLeavesTheLockUsable)
{
    for (const LockKind kind : {LockKind::Device, LockKind::File}) {
        SCOPED_TRACE(kind == LockKind::Device ? "device mutex" : "lock file");
        TearDown();
        { EngineLock made(kind, m_first); }
        ASSERT_TRUE(otherUserLinks(m_first, m_unrelated));
        struct stat status {};
        ASSERT_EQ(::stat(m_first.c_str(), &status), 0);
        EXPECT_EQ(status.st_nlink, 2u);
        // Taken by one process, the same name opened twice in another: the
        // holder excludes the other, which takes it once it is let go.
        kztest::SignalPipe report;
        kztest::SignalPipe release;
        kztest::ChildProcess holder([&] {
            EngineLock lock(kind, m_first);
            if (!lock.take()) {
                return 1;
            }
            report.send('L');
            release.receive();
            return 0;
        });
        ASSERT_EQ(report.receive(), 'L');
        const std::string outcome = kztest::childOutcome(
            [&] {
                EngineLock one(kind, m_first);
                EngineLock again(kind, m_first);
                if (kind == LockKind::Device) {
                    KZ::InterprocessMutex device(m_first.substr(std::string("/dev/shm").size()));
                    if (device.lock(0)) {
                        return std::string("taken while held elsewhere");
                    }
                } else {
                    KZ::file_shared_mutex file(m_first);
                    if (file.try_lock()) {
                        return std::string("taken while held elsewhere");
                    }
                }
                release.send('R');
                return std::string(one.take() ? "taken" : "not taken");
            },
            std::nullopt, std::chrono::seconds(30));
        EXPECT_EQ(outcome, "taken");
        EXPECT_EQ(holder.waitFor(30000), 0);
    }
}

}  // namespace
