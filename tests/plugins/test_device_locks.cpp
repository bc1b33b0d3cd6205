// Device locks: the ascending take / descending release order, busy and
// timed-out devices, types that arbitrate their devices themselves, and
// devices held by other processes, alive or killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_device_lock_sequence.h"
#include "Core/kz_resource_allocator.h"
#include "Utilities/kz_exception.h"
#include "Utilities/kz_wait_interruption.h"
#include "plugin_test_support.h"
#include "tests/support/kz_device_holder.h"

namespace {

using KZ::CoreResourceAllocator;
using KZ::DeviceTypeIndex;

// A mutex that records what is done to it, to check the order of a sequence.
struct RecordingMutex {
    // Position in the device vector, which is also the bit number in a mask.
    int id;
    // Not owned. All devices of a test share one journal, so its entries show the order across
    // devices; it must outlive them.
    std::vector<std::string>* journal;
    // Makes lock() return false, as a device held elsewhere would.
    bool busy = false;
    // Makes lock() throw, which is a different outcome from being busy.
    bool fails = false;

    // The attempt is recorded before its outcome is decided, so refused and throwing attempts
    // appear in the journal as well. The timeout is cut to whole milliseconds: 50 on device 0
    // gives "lock 0 50".
    bool lock(double timeout_ms)
    {
        journal->push_back("lock " + std::to_string(id) + " " + std::to_string(int(timeout_ms)));
        if (fails) {
            throw std::runtime_error("Fail to acquire mutex");
        }
        return !busy;
    }
    void unlock() { journal->push_back("unlock " + std::to_string(id)); }
};

// Numbers the devices from 0, so that bit n of a mask selects the device whose entries carry the
// number n.
std::vector<RecordingMutex> recordingDevices(int count, std::vector<std::string>& journal)
{
    std::vector<RecordingMutex> devices;
    for (int id = 0; id < count; ++id) {
        devices.push_back(RecordingMutex{id, &journal});
    }
    return devices;
}

using Journal = std::vector<std::string>;

TEST(DeviceLockSequence, TakesAscendingAndReleasesDescending)
{
    Journal journal;
    auto devices = recordingDevices(4, journal);
    // 0b1101 selects devices 0, 2 and 3. Device 1 must not appear in the journal at all.
    EXPECT_TRUE(KZ::deviceMaskLock(devices, 0b1101, 50));
    KZ::deviceMaskUnlock(devices, 0b1101);
    EXPECT_EQ(journal, (Journal{"lock 0 50", "lock 2 50", "lock 3 50", "unlock 3", "unlock 2", "unlock 0"}));
}

TEST(DeviceLockSequence, BusyDeviceReleasesThoseAlreadyTaken)
{
    Journal journal;
    auto devices = recordingDevices(3, journal);
    devices[1].busy = true;
    EXPECT_FALSE(KZ::deviceMaskLock(devices, 0b111, 0));
    // Device 1 was tried but not taken, so it gets no unlock, and device 2 is not tried once the
    // sequence has failed.
    EXPECT_EQ(journal, (Journal{"lock 0 0", "lock 1 0", "unlock 0"}));
}

TEST(DeviceLockSequence, MutexFailureReleasesThoseAlreadyTakenAndRaises)
{
    Journal journal;
    auto devices = recordingDevices(3, journal);
    devices[2].fails = true;
    // Unlike a busy device, a failing mutex is not turned into false: its exception reaches the
    // caller, but only after devices 1 and 0 are released in descending order.
    EXPECT_THROW(KZ::deviceMaskLock(devices, 0b111, -1), std::runtime_error);
    EXPECT_EQ(journal, (Journal{"lock 0 -1", "lock 1 -1", "lock 2 -1", "unlock 1", "unlock 0"}));
}

TEST(DeviceLockSequence, WaitWithoutLimitGoesInSlicesOnAThreadWithACheckAndItsThrowReleasesWhatWasTaken)
{
    Journal journal;
    auto devices = recordingDevices(3, journal);
    devices[1].busy = true;
    int checks = 0;
    // The check belongs to this thread for as long as scope lives. Its first two runs let the wait
    // go on and the third ends it.
    const KZ::WaitInterruption::Scope scope([&checks] {
        if (++checks == 3) {
            throw KZ::WaitInterrupted();
        }
    });
    EXPECT_THROW(KZ::deviceMaskLock(devices, 0b111, -1), KZ::WaitInterrupted);
    EXPECT_EQ(checks, 3);
    // Device 0 taken, device 1 tried once a slice (each a slice long, never
    // without limit) until the check threw, device 2 never tried.
    ASSERT_EQ(journal.size(), 5u);
    // The four lock entries are examined here. Searching backwards from position 0 tests whether
    // the entry starts with the prefix; what follows the prefix is the timeout.
    for (size_t entry = 0; entry < 4; ++entry) {
        const std::string expected_prefix = entry == 0 ? "lock 0 " : "lock 1 ";
        ASSERT_EQ(journal[entry].rfind(expected_prefix, 0), 0u) << journal[entry];
        const int slice_ms = std::stoi(journal[entry].substr(expected_prefix.size()));
        // A lower bound of 0 rules out -1, the value for a wait without limit.
        EXPECT_GE(slice_ms, 0) << journal[entry];
        EXPECT_LE(slice_ms, KZ::WaitInterruption::kSlice.count()) << journal[entry];
    }
    EXPECT_EQ(journal.back(), "unlock 0");
}

TEST(DeviceLockSequence, WithoutACheckTheWaitIsOnePiece)
{
    Journal journal;
    auto devices = recordingDevices(2, journal);
    // No scope is active on this thread, so -1 reaches each mutex unchanged and in a single call.
    EXPECT_TRUE(KZ::deviceMaskLock(devices, 0b11, -1));
    EXPECT_EQ(journal, (Journal{"lock 0 -1", "lock 1 -1"}));
}

TEST(DeviceLockSequence, EmptyMaskTouchesNothing)
{
    Journal journal;
    auto devices = recordingDevices(2, journal);
    // An empty selection counts as success, so a caller needs no special case for it.
    EXPECT_TRUE(KZ::deviceMaskLock(devices, 0, 0));
    KZ::deviceMaskUnlock(devices, 0);
    EXPECT_TRUE(journal.empty());
}

TEST(DeviceLockSequence, FullMaskCoversAllDevicesUpTo64)
{
    // A mask of n devices has the n lowest bits set: 3 gives 0b111, which is 7. From 64 on, a
    // plain shift of a 64-bit value by the count would be undefined in C++, hence the cases 64 and
    // 100.
    EXPECT_EQ(KZ::deviceMaskAll(0), 0u);
    EXPECT_EQ(KZ::deviceMaskAll(3), 7u);
    EXPECT_EQ(KZ::deviceMaskAll(63), 0x7fffffffffffffffu);
    EXPECT_EQ(KZ::deviceMaskAll(64), ~uint64_t(0));
    EXPECT_EQ(KZ::deviceMaskAll(100), ~uint64_t(0));
}

using kztest::DeviceHolder;

// Whether another process can take the device right now (without waiting).
bool freeForOthers(KZ::InterprocessMutex& device)
{
    // The question is put from a child process because the caller may hold the mutex itself, and
    // the answer would then be about its own hold.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool taken = device.lock(0);
        if (taken) {
            // The probe gives the device back before it exits. Otherwise each successful probe
            // would leave behind a mutex whose owner has died.
            device.unlock();
        }
        ::_exit(taken ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only a normal exit with code 0 counts as free; a child ended by a signal counts as not free.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives each test an allocator with the sync and async fixtures loaded, and the indexes of the
// types it needs. The allocator is a member, so every test starts with a new one.
class DeviceLocks : public ::testing::Test {
protected:
    DeviceLocks() : m_allowed("kzt_sync kzt_async") {}

    // The index equals the bit number in a lock mask: dummyDevice(2) is the device that 0b100
    // selects.
    KZ::InterprocessMutex& dummyDevice(size_t index) { return (*m_allocator.deviceVectorGet(m_dummy))[index]; }

    // Must stay declared before m_allocator. Members are initialised in declaration order, and the
    // filter has to be in the environment when the allocator is constructed.
    kzt::AllowedPlugins m_allowed;
    CoreResourceAllocator m_allocator;
    // The indexes are looked up in m_allocator and so have to be declared after it.
    const DeviceTypeIndex m_async = m_allocator.deviceTypeFromName("KZTASYNC", "A1");
    const DeviceTypeIndex m_sync = m_allocator.deviceTypeFromName("KZTSYNC", "S1");
    // A known type with no devices, for which even an empty mask is refused.
    const DeviceTypeIndex m_sync_without_devices = m_allocator.deviceTypeFromName("KZTSYNC", "S0");
    const DeviceTypeIndex m_dummy = m_allocator.deviceTypeFromName("DUMMY", "DUMMY");
};

TEST_F(DeviceLocks, HeldDevicesAreBusyForOtherProcesses)
{
    // 0b101 takes devices 0 and 2 and leaves device 1 between them free.
    ASSERT_TRUE(m_allocator.deviceLock(m_dummy, 0b101, 0));
    EXPECT_FALSE(freeForOthers(dummyDevice(0)));
    EXPECT_TRUE(freeForOthers(dummyDevice(1)));
    EXPECT_FALSE(freeForOthers(dummyDevice(2)));
    m_allocator.deviceUnlock(m_dummy, 0b101);
    EXPECT_TRUE(freeForOthers(dummyDevice(0)));
    EXPECT_TRUE(freeForOthers(dummyDevice(2)));
}

TEST_F(DeviceLocks, BusyDeviceInTheMiddleReleasesTheFirst)
{
    DeviceHolder holder(dummyDevice(1));
    ASSERT_TRUE(holder.ready());
    // Device 0 is taken first, then device 1 refuses at once because the timeout is 0, so device 0
    // has to be given back.
    EXPECT_FALSE(m_allocator.deviceLock(m_dummy, 0b111, 0));
    EXPECT_TRUE(freeForOthers(dummyDevice(0)));
    // Device 0 is free for this thread too: a robust mutex still held would refuse.
    ASSERT_TRUE(m_allocator.deviceLock(m_dummy, 0b001, 0));
    m_allocator.deviceUnlock(m_dummy, 0b001);
}

TEST_F(DeviceLocks, PositiveTimeoutWaitsThenGivesUpAndReleasesWhatItTook)
{
    DeviceHolder holder(dummyDevice(2));
    ASSERT_TRUE(holder.ready());
    const auto start = std::chrono::steady_clock::now();
    // Device 1 is free and taken at once; the 200 ms are spent waiting for device 2.
    EXPECT_FALSE(m_allocator.deviceLock(m_dummy, 0b110, 200));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound lies 50 ms under the timeout, and the wide upper bound only tells a limited
    // wait from an endless one.
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_TRUE(freeForOthers(dummyDevice(1)));
}

TEST_F(DeviceLocks, DeviceOfAKilledHolderIsTakenOver)
{
    DeviceHolder holder(dummyDevice(1));
    ASSERT_TRUE(holder.ready());
    // First shows that the living holder does block the device, so that the later success can be
    // put down to its death.
    EXPECT_FALSE(m_allocator.deviceLock(m_dummy, 0b010, 0));
    holder.kill();
    // The killed process never unlocked the mutex. The wait without limit can return only because
    // the lock recovers from an owner that died.
    EXPECT_TRUE(m_allocator.deviceLock(m_dummy, 0b010, -1));
    EXPECT_FALSE(freeForOthers(dummyDevice(1)));
    m_allocator.deviceUnlock(m_dummy, 0b010);
    EXPECT_TRUE(freeForOthers(dummyDevice(1)));  // and works normally afterwards
}

TEST_F(DeviceLocks, WaitingLockTakesTheDeviceWhenItsHolderEnds)
{
    DeviceHolder holder(dummyDevice(0), 200);
    ASSERT_TRUE(holder.ready());
    // Nothing kills the holder here, so this wait ends only when the holder lets go by itself.
    EXPECT_TRUE(m_allocator.deviceLock(m_dummy, 0b001, -1));
    m_allocator.deviceUnlock(m_dummy, 0b001);
}

TEST(DeviceTypeTraits, EitherOfTheTwoLowestBitsMeansSelfArbitrating)
{
    // The rule amounts to (traits & 3) != 0. 0x4 and 0x8000 alone do not count, while 0x7 and
    // 0x8001 do because of their low bits.
    const std::pair<uint64_t, bool> cases[] = {{0x0, false},    {0x1, true},  {0x2, true},
                                               {0x3, true},     {0x4, false}, {0x7, true},
                                               {0x8000, false}, {0x8001, true}};
    for (const auto& [traits, expected] : cases) {
        KZ::RuntimeDeviceType type;
        type.m_traits = KZ::RuntimeDeviceType::Traits(traits);
        EXPECT_EQ(type.selfArbitrating(), expected) << traits;
    }
}

TEST_F(DeviceLocks, SelfArbitratingTypeIsNeverLockedByTheHost)
{
    KZ::InterprocessMutex& device = (*m_allocator.deviceVectorGet(m_async))[0];
    // Any mask, even one naming devices that do not exist.
    EXPECT_TRUE(m_allocator.deviceLock(m_async, ~uint64_t(0), 0));
    EXPECT_TRUE(freeForOthers(device));
    m_allocator.deviceUnlock(m_async, ~uint64_t(0));

    DeviceHolder holder(device);
    ASSERT_TRUE(holder.ready());
    // Device 0 is held by another process, yet a lock with timeout 0 succeeds.
    EXPECT_TRUE(m_allocator.deviceLock(m_async, 0b11, 0));  // not even tested
}

TEST_F(DeviceLocks, EmptyMaskHoldsNothing)
{
    // Success with mask 0 needs a type that has devices; the type without devices raises for the
    // same mask.
    EXPECT_TRUE(m_allocator.deviceLock(m_sync, 0, 0));
    EXPECT_TRUE(freeForOthers((*m_allocator.deviceVectorGet(m_sync))[0]));
    EXPECT_TRUE(freeForOthers((*m_allocator.deviceVectorGet(m_sync))[1]));
}

TEST_F(DeviceLocks, InvalidRequestsRaise)
{
    struct Case {
        DeviceTypeIndex type;
        uint64_t mask;
        std::string message;
    };
    // The dummy type has devices 0 to 2 and the sync type 0 and 1, so 8 (bit 3) and 4 (bit 2) are
    // the first masks beyond them. The type without devices raises even for mask 0, so the type is
    // checked whatever the mask is.
    const Case cases[] = {
        {m_dummy, 8, "CoreResourceAllocator: device mask 8 specifies non existent devices"},
        {m_sync, 4, "CoreResourceAllocator: device mask 4 specifies non existent devices"},
        {m_sync_without_devices, 0, "CoreResourceAllocator: not supported device type 2"},
        {DeviceTypeIndex{4}, 1, "CoreResourceAllocator: not supported device type 4"},
    };
    for (const Case& c : cases) {
        try {
            m_allocator.deviceLock(c.type, c.mask, 0);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const KZException& error) {
            EXPECT_EQ(error.id(), KZ::ERR_INCORRECT_PARAMETER);
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    // Unlocking checks the type as strictly as locking does, but not the mask.
    EXPECT_THROW(m_allocator.deviceUnlock(DeviceTypeIndex{4}, 1), KZException);
    EXPECT_THROW(m_allocator.deviceUnlock(m_sync_without_devices, 1), KZException);
    EXPECT_NO_THROW(m_allocator.deviceUnlock(m_dummy, 8));  // bits beyond the devices are ignored
}

TEST(DeviceLocksStatus, SystemInfoReleasesTextAndDevicesWhenTheStatusIsNotJson)
{
    const kzt::FixtureEvents events;
    const kzt::AllowedPlugins allowed("kzt_sync");
    // Has to be set before systemInfo() is called, since it makes the sync fixture answer with
    // text that does not parse.
    const kztest::ScopedEnv invalid("KZT_STATUS_INVALID", std::string("1"));
    CoreResourceAllocator allocator;
    // The parse error stays in the plug-in's entry.
    const KZ::json info = allocator.systemInfo();
    // systemInfo() itself does not throw, so one plug-in with a bad answer does not cost the
    // caller the rest of the information.
    EXPECT_NE(info.at("Devices").at("KZTSYNC/S1").at("error").get<std::string>().find("Parsing error"),
              std::string::npos)
        << info.dump();
    EXPECT_EQ(events.count("sync: status S1"), 1u);
    EXPECT_EQ(events.count("sync: text freed"), 1u);
    const DeviceTypeIndex sync = allocator.deviceTypeFromName("KZTSYNC", "S1");
    // Timeout 0 on both devices succeeds only if the failed status call left neither of them
    // locked.
    EXPECT_TRUE(allocator.deviceLock(sync, 0b11, 0));
    allocator.deviceUnlock(sync, 0b11);
}

TEST_F(DeviceLocks, SystemInfoWaitsForTheDevicesOfAHostLockedType)
{
    // Only device 1 is held. The status call still has to wait, because it takes all devices of
    // the type.
    DeviceHolder holder((*m_allocator.deviceVectorGet(m_sync))[1], 300);
    ASSERT_TRUE(holder.ready());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_allocator.systemInfo().at("Devices").at("KZTSYNC/S1").size(), 2u);
    // The hold of 300 ms began before the clock was started, so the bound is lower, at 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

// What call did on a thread of its own whose interruption check throws from
// its third run on (each slice of a wait runs it): "interrupted" when the
// check's throw ended it. A call that still waits after a bound (an
// uninterruptible wait) has the holder killed, so that it ends and the thread
// can be joined.
std::string outcomeWithChecksThatThrow(const std::function<void()>& call, DeviceHolder& holder)
{
    // The check is tied to the thread that creates the scope, so scope and call have to be in the
    // same lambda.
    auto outcome = std::async(std::launch::async, [&call] {
        int checks = 0;
        const KZ::WaitInterruption::Scope scope([&checks] {
            // Every run from the third on throws, not the third alone, so a further wait within
            // the same call is ended too.
            if (++checks >= 3) {
                throw KZ::WaitInterrupted();
            }
        });
        try {
            call();
            return std::string("returned");
        } catch (const KZ::WaitInterrupted&) {
            return std::string("interrupted");
        } catch (const std::exception& error) {
            // Any other exception becomes text, so that a failed comparison shows what was raised.
            return std::string("raised ") + error.what();
        }
    });
    // A hanging wait is thus reported as a failed row and does not block the whole test run.
    if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        holder.kill();
        // The lambda refers to call in the caller's frame, so the thread must have finished before
        // this function returns. That is possible only once the holder is dead and the device
        // free.
        outcome.wait();
        return "still waiting after 30 s";
    }
    return outcome.get();
}

TEST_F(DeviceLocks, WaitsWithoutLimitEndWhenTheCallersCheckThrowsAndHoldNothingTheyTook)
{
    using Holding = CoreResourceAllocator::DeviceHolding;
    struct Case {
        const char* name;
        const char* expected;
        // Receives the allocator, then the sync type, then the async type.
        std::function<void(CoreResourceAllocator&, DeviceTypeIndex, DeviceTypeIndex)> call;
    };
    const Case cases[] = {
        // All devices of the sync type (0 and 1) held for the status.
        {"system information", "interrupted",
         [](CoreResourceAllocator& allocator, DeviceTypeIndex, DeviceTypeIndex) { allocator.systemInfo(); }},
        {"a process hold", "interrupted",
         [](CoreResourceAllocator& allocator, DeviceTypeIndex sync, DeviceTypeIndex) {
             // An interrupted wait leaves this condition by exception. The unlock runs only if the
             // lock succeeded after all, so that the next row does not find the devices taken.
             if (allocator.deviceLock(sync, 0b11, -1, Holding::Process)) {
                 allocator.deviceUnlock(sync, 0b11, Holding::Process);
             }
         }},
        {"a calling-thread hold", "interrupted",
         [](CoreResourceAllocator& allocator, DeviceTypeIndex sync, DeviceTypeIndex) {
             if (allocator.deviceLock(sync, 0b11, -1, Holding::CallingThread)) {
                 allocator.deviceUnlock(sync, 0b11, Holding::CallingThread);
             }
         }},
        // A type that arbitrates its devices itself never waits.
        {"a self-arbitrating type", "returned",
         [](CoreResourceAllocator& allocator, DeviceTypeIndex, DeviceTypeIndex async) {
             allocator.deviceLock(async, 0b1, -1);
             allocator.deviceUnlock(async, 0b1);
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        KZ::InterprocessMutex& device_0 = (*m_allocator.deviceVectorGet(m_sync))[0];
        // Holding device 1 and not 0 makes each waiting row take device 0 first, which is what the
        // check after the call relies on.
        DeviceHolder holder((*m_allocator.deviceVectorGet(m_sync))[1]);
        ASSERT_TRUE(holder.ready());
        const auto call = [&] { row.call(m_allocator, m_sync, m_async); };
        // "returned" for the self-arbitrating row shows that an installed check does no harm where
        // there is no wait.
        EXPECT_EQ(outcomeWithChecksThatThrow(call, holder), row.expected);
        // Device 0, taken before the wait for device 1, was let go.
        EXPECT_TRUE(freeForOthers(device_0));
        // Frees device 1 for the next row's holder and for the status call after the loop.
        holder.kill();
    }
    // Once the holder has gone the devices are there for the taking.
    EXPECT_EQ(m_allocator.systemInfo().at("Devices").at("KZTSYNC/S1").size(), 2u);
}

TEST_F(DeviceLocks, ACheckThatLetsTheWaitGoOnWaitsUntilTheHolderLetsGo)
{
    DeviceHolder holder((*m_allocator.deviceVectorGet(m_sync))[1], 500);
    ASSERT_TRUE(holder.ready());
    int checks = 0;
    // This check only counts and never throws, so the wait continues after each slice.
    const KZ::WaitInterruption::Scope scope([&checks] { ++checks; });
    EXPECT_EQ(m_allocator.systemInfo().at("Devices").at("KZTSYNC/S1").size(), 2u);
    // Only a lower bound, because the number of slices depends on their length and on timing.
    EXPECT_GE(checks, 1);  // the wait went in slices, each ending with the check
}

TEST(DeviceLocksAtDestruction, AllocatorReleasesItsDevicesWhenDestroyed)
{
    // An empty filter keeps the fixtures out; the dummy type is there without them, at index 0.
    const kzt::AllowedPlugins none("");
    auto allocator = std::make_unique<CoreResourceAllocator>();
    ASSERT_TRUE(allocator->deviceLock(DeviceTypeIndex{0}, 0b011, 0));

    // Opens the mutex of dummy device 1 by its name, independently of the allocator. A reference
    // into the allocator's device vector would dangle after the reset below.
    KZ::InterprocessMutex observer("kz_mutex_DUMMY-DUMMY_1");
    EXPECT_FALSE(freeForOthers(observer));
    // There is no deviceUnlock() before this, so the destructor alone has to release devices 0 and
    // 1.
    allocator.reset();
    EXPECT_TRUE(freeForOthers(observer));
}

}  // namespace
