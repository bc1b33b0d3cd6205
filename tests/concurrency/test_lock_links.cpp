// Links and renames between the engine's lock objects: another user may make
// one file appear under two lock names (in /dev/shm, before the engine made
// either, by linking the engine's own 0666 object to a name not made yet, or
// by renaming their own object to another lock's name the moment the engine
// opened it). A process that opened both would wait on its own hold for good;
// it refuses the second name at once instead, naming both paths and the
// owner. A name removed, renamed or given another file after the engine
// opened it is opened again when the lock is taken, so the lock still
// excludes the processes that open the name now. Links under names the
// engine does not use change nothing.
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
#include "tests/concurrency/kz_engine_lock.h"
#include "tests/concurrency/kz_process_helpers.h"
#include "tests/support/kz_planted_files.h"
#include "tests/support/kz_python_helpers.h"

namespace {

using kztest::EngineLock;
using kztest::LockKind;

// What another user may put at a lock name that the engine opened already,
// and that an open refuses: the file of another lock of the engine (a hard
// link of it renamed there, or that lock's own file renamed away from its
// name), a file only its owner may read, a symbolic link, a FIFO.
enum class Refused { OtherLocksFile, PrivateFile, SymbolicLink, Fifo };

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

    // A file's owner may rename it in the sticky /dev/shm, also over another file of theirs.
    static bool otherUserRenames(const std::string& from, const std::string& to)
    {
        return asOtherUser([&] { return ::rename(from.c_str(), to.c_str()) == 0; });
    }

    static bool otherUserRemoves(const std::string& path)
    {
        return asOtherUser([&] { return ::unlink(path.c_str()) == 0; });
    }

    // In a forked child: goes on as a user that is neither root (which opens
    // any file) nor the other user (whose private file it is), so that the
    // other user's private file is refused to it.
    static bool becomeThirdUser()
    {
        constexpr uid_t kThirdUser = 1;  // "daemon" where the user database names it
        return ::setgroups(0, nullptr) == 0 && ::setgid(kThirdUser) == 0 && ::setuid(kThirdUser) == 0;
    }

    // Puts what refused names over second (through a scratch name, renamed
    // over it). The other lock's file: a hard link of first, or with
    // first_renamed first itself.
    bool refusedPut(Refused refused, const std::string& first, const std::string& second, bool first_renamed) const
    {
        const std::string& scratch = m_unrelated;
        return asOtherUser([&] {
            switch (refused) {
                case Refused::OtherLocksFile:
                    if (first_renamed) {
                        return ::rename(first.c_str(), second.c_str()) == 0;
                    }
                    return ::link(first.c_str(), scratch.c_str()) == 0 && ::rename(scratch.c_str(), second.c_str()) == 0;
                case Refused::PrivateFile: {
                    const int fd = ::open(scratch.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                    return fd >= 0 && ::fchmod(fd, 0600) == 0 && ::close(fd) == 0 &&
                           ::rename(scratch.c_str(), second.c_str()) == 0;
                }
                case Refused::SymbolicLink:
                    return ::symlink(first.c_str(), scratch.c_str()) == 0 && ::rename(scratch.c_str(), second.c_str()) == 0;
                case Refused::Fifo:
                    return ::mkfifo(scratch.c_str(), 0666) == 0 && ::rename(scratch.c_str(), second.c_str()) == 0;
            }
            return false;
        });
    }

    // The spoiler renames a fresh file of theirs, all may read and write, over
    // path (or to it, when nothing is there).
    bool freshPut(const std::string& path) const
    {
        const std::string& scratch = m_unrelated;
        return asOtherUser([&] {
            const int fd = ::open(scratch.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::close(fd) == 0 && ::rename(scratch.c_str(), path.c_str()) == 0;
        });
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

// The engine's side in a child with a bound: opens the first lock, lets the
// other user rename the first name to the second, then opens the second and
// takes both, the first without limit as the system information does. A
// rename the moment the engine opened the first used to pass the check (both
// descriptors then showed the same name), and the process waited on its own
// hold for good.
std::string bothTakenAcrossARename(LockKind first_kind, const std::string& first, LockKind second_kind,
                                   const std::string& second, const std::function<bool()>& rename)
{
    return kztest::childOutcome(
        [&] {
            EngineLock held(first_kind, first);
            if (!rename()) {
                return std::string("the other user could not rename");
            }
            EngineLock next(second_kind, second);
            if (!held.take()) {
                return std::string("first not taken");
            }
            return std::string(next.take() ? "both held" : "second not taken");
        },
        std::nullopt, std::chrono::seconds(30));
}

struct RenameCase {
    const char* name;
    LockKind first;
    LockKind second;
};

// Another user's object renamed to a second lock name the moment the engine
// opened it under the first, before the engine opens the second: the second
// name is refused at its open naming both paths and the owner, within the
// bound, never waited on. (A rename over a name the engine opened already is
// met by a take, which waits: ATakeWaitsWhileItsNameLeadsToWhatItRefuses.)
TEST_F(LockLinksTest, ARenameToAnotherLockNameIsRefusedNamingBothPathsNeverWaitedOn)
{
    const std::vector<RenameCase> cases = {
        {"two device names, renamed at the engine's open", LockKind::Device, LockKind::Device},
        {"the plug-in lock file renamed to a device name", LockKind::File, LockKind::Device},
        {"a device object renamed to a lock file's name", LockKind::Device, LockKind::File},
    };
    for (const RenameCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        ASSERT_TRUE(otherUserMakes(m_first));
        const std::string outcome = bothTakenAcrossARename(c.first, m_first, c.second, m_second,
                                                           [&] { return otherUserRenames(m_first, m_second); });
        EXPECT_TRUE(refusedTelling(outcome, refusalPrefix(c.second, m_second) + "it is a regular file owned by " +
                                                kztest::ownerText(kztest::otherUser().first) +
                                                " with mode 0666, the same file as " + m_first +
                                                ", which this process has open already"));
    }
}

struct SpoilCase {
    const char* name;
    std::function<bool(const std::string& first, const std::string& second)> spoil;
};

// A name the engine opened, removed, renamed away or given another file
// before the engine takes its lock: the engine takes the lock of the file
// the name leads to now, so that a process that opens the name now is
// excluded by the engine's hold. It used to keep the file it opened, and the
// other process took "the same" device beside it.
TEST_F(LockLinksTest, ANameChangedAfterTheOpenIsOpenedAgainSoThatTheHoldStillExcludes)
{
    const std::vector<SpoilCase> cases = {
        {"the first renamed over the second",
         [this](const std::string& first, const std::string& second) { return otherUserRenames(first, second); }},
        {"the second removed and made again",
         [this](const std::string&, const std::string& second) {
             return otherUserRemoves(second) && otherUserMakes(second);
         }},
        {"the first removed", [this](const std::string& first, const std::string&) { return otherUserRemoves(first); }},
    };
    for (const LockKind kind : {LockKind::Device, LockKind::File}) {
        for (const SpoilCase& c : cases) {
            SCOPED_TRACE(std::string(kind == LockKind::Device ? "device mutexes: " : "lock files: ") + c.name);
            TearDown();
            ASSERT_TRUE(otherUserMakes(m_first));
            ASSERT_TRUE(otherUserMakes(m_second));
            kztest::SignalPipe to_engine;
            kztest::SignalPipe from_engine;
            kztest::ChildProcess engine([&] {
                EngineLock first(kind, m_first);
                EngineLock second(kind, m_second);
                from_engine.send('O');
                if (to_engine.receive() != 'S' || !first.take() || !second.take()) {
                    return 1;
                }
                from_engine.send('H');
                to_engine.receive();
                return 0;
            });
            ASSERT_EQ(from_engine.receive(), 'O');
            ASSERT_TRUE(c.spoil(m_first, m_second));
            to_engine.send('S');
            ASSERT_EQ(from_engine.receive(30000), 'H') << "the engine did not take both within the bound";
            // A process that opens the names now finds both held.
            const std::string outcome = kztest::childOutcome(
                [&] {
                    std::string taken;
                    for (const std::string& path : {m_first, m_second}) {
                        EngineLock other(kind, path);
                        if (other.tryTake()) {
                            taken += " " + path;
                        }
                    }
                    return taken.empty() ? std::string("both excluded") : "taken beside the engine:" + taken;
                },
                std::nullopt, std::chrono::seconds(30));
            EXPECT_EQ(outcome, "both excluded");
            to_engine.send('R');
            EXPECT_EQ(engine.waitFor(30000), 0);
        }
    }
}

struct RefusedCase {
    const char* name;
    LockKind first;
    LockKind second;
    Refused refused;
    bool first_held;          // the engine holds the first lock while it takes the second
    bool mended_by_removal;   // else the other user renames a fresh file of theirs over the name
};

// The engine (a child, as a third user for the private file: root opens any
// file) opens both locks and takes the second once something it refuses
// stands at its name: a take within a time-out returns false at it, never
// raises; a take without limit waits, never taking the other lock's file
// (no wait on its own hold), until the other user puts a fresh file there or
// removes the name; it then holds the lock that the name leads to now. It
// used to raise at the re-open, and the engine's frame failed.
TEST_F(LockLinksTest, ATakeWaitsWhileItsNameLeadsToWhatItRefusesAndTakesOnceItIsMended)
{
    std::vector<RefusedCase> cases;
    for (const LockKind kind : {LockKind::Device, LockKind::File}) {
        const bool device = kind == LockKind::Device;
        cases.push_back({device ? "device mutexes: the other device's object linked over the name"
                                : "lock files: the other lock file linked over the name",
                         kind, kind, Refused::OtherLocksFile, false, false});
        cases.push_back({device ? "device mutexes: a private file" : "lock files: a private file", kind, kind,
                         Refused::PrivateFile, false, true});
        cases.push_back({device ? "device mutexes: a symbolic link" : "lock files: a symbolic link", kind, kind,
                         Refused::SymbolicLink, false, true});
        cases.push_back({device ? "device mutexes: a FIFO" : "lock files: a FIFO", kind, kind, Refused::Fifo,
                         false, false});
    }
    // Held rows: the engine's own held object renamed over the other name.
    // They used to be refused at the take; the take waits as for any other
    // user's doing, and its hold of the first is untouched.
    cases.push_back({"two device names, the first renamed over the second while held", LockKind::Device,
                     LockKind::Device, Refused::OtherLocksFile, true, false});
    cases.push_back({"a held device object renamed over a lock file's name", LockKind::Device, LockKind::File,
                     Refused::OtherLocksFile, true, true});
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        ASSERT_TRUE(otherUserMakes(m_first));
        ASSERT_TRUE(otherUserMakes(m_second));  // theirs, so that they may rename over it
        const bool engine_unprivileged = c.refused == Refused::PrivateFile;
        kztest::SignalPipe to_engine;
        kztest::SignalPipe from_engine;
        kztest::ChildProcess engine([&] {
            if (engine_unprivileged && !becomeThirdUser()) {
                return 1;
            }
            EngineLock first(c.first, m_first);
            EngineLock second(c.second, m_second);
            if (c.first_held && !first.take()) {
                return 1;
            }
            from_engine.send('O');
            if (to_engine.receive() != 'S') {
                return 1;
            }
            try {
                if (second.takeWithin(200)) {
                    from_engine.send('X');  // taken with something refused at the name
                    return 1;
                }
                from_engine.send('W');  // now waits without limit
                if (!second.take()) {
                    return 1;
                }
            } catch (...) {
                from_engine.send('F');
                return 1;
            }
            from_engine.send('H');
            to_engine.receive();
            return 0;
        });
        ASSERT_EQ(from_engine.receive(), 'O');
        ASSERT_TRUE(refusedPut(c.refused, m_first, m_second, c.first_held));
        to_engine.send('S');
        const char bounded = from_engine.receive(30000);
        EXPECT_EQ(bounded, 'W') << "the take within a time-out did not end at it with false (F: it raised)";
        if (bounded != 'W') {
            continue;  // the next row; the engine is ended with its process
        }
        EXPECT_EQ(from_engine.receive(1000), '\0') << "the take without limit did not wait (F: it raised)";
        if (!c.first_held) {
            // The take holds nothing while it waits, not the other lock's file either.
            const std::string first_outcome = kztest::childOutcome(
                [&] { return std::string(EngineLock(c.first, m_first).tryTake() ? "free" : "held"); },
                std::nullopt, std::chrono::seconds(30));
            EXPECT_EQ(first_outcome, "free");
        }
        ASSERT_TRUE(c.mended_by_removal ? otherUserRemoves(m_second) : freshPut(m_second));
        ASSERT_EQ(from_engine.receive(30000), 'H') << "the engine did not take the mended name within the bound";
        // A process that opens the name now finds it held.
        const std::string outcome = kztest::childOutcome(
            [&] { return std::string(EngineLock(c.second, m_second).tryTake() ? "taken beside the engine" : "excluded"); },
            std::nullopt, std::chrono::seconds(30));
        EXPECT_EQ(outcome, "excluded");
        to_engine.send('R');
        EXPECT_EQ(engine.waitFor(30000), 0);
    }
}

// The engine compares a lock with its own locks only: a descriptor that the
// host program opened itself, on the same file under another name, is not
// the engine's, is never looked at, and refuses nothing.
TEST_F(LockLinksTest, TheHostProgramsOwnDescriptorsAreNeverLookedAt)
{
    for (const LockKind kind : {LockKind::Device, LockKind::File}) {
        SCOPED_TRACE(kind == LockKind::Device ? "device mutex" : "lock file");
        TearDown();
        ASSERT_TRUE(otherUserMakes(m_first));
        ASSERT_TRUE(otherUserLinks(m_first, m_unrelated));
        const std::string outcome = kztest::childOutcome(
            [&] {
                const int host_own = ::open(m_unrelated.c_str(), O_RDONLY | O_CLOEXEC);
                if (host_own < 0) {
                    return std::string("cannot open");
                }
                EngineLock lock(kind, m_first);
                const bool taken = lock.tryTake();
                ::close(host_own);
                return std::string(taken ? "taken" : "not taken");
            },
            std::nullopt, std::chrono::seconds(30));
        EXPECT_EQ(outcome, "taken");
    }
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
