// The bounded count of frames in flight that the in-process runtime's
// submitters reserve before they queue a frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Core/kz_frame_slots.h"

namespace {

using namespace std::chrono_literals;

// Longer than any spin before sleeping, so that a waiter is surely asleep.
constexpr auto asleep = 30ms;

TEST(FrameSlots, GivesOutAtMostItsCapacity)
{
    KZ::FrameSlots slots(3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(slots.reserve(0)) << i;
    }
    EXPECT_FALSE(slots.reserve(0));
    EXPECT_FALSE(slots.reserve(5));  // waits 5 ms, nothing frees a place
    slots.release();
    EXPECT_TRUE(slots.reserve(0));
    EXPECT_FALSE(slots.reserve(0));
}

TEST(FrameSlots, ReleasingMoreThanWasTakenNeverAddsPlaces)
{
    KZ::FrameSlots slots(2);
    slots.release();
    slots.release();
    EXPECT_TRUE(slots.reserve(0));
    EXPECT_TRUE(slots.reserve(0));
    EXPECT_FALSE(slots.reserve(0));
}

TEST(FrameSlots, CapacityZeroNeverWaitsUntilClosed)
{
    KZ::FrameSlots slots(0);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(slots.reserve(0));
    }
    slots.close();
    EXPECT_FALSE(slots.reserve(-1));
}

TEST(FrameSlots, NanTimeoutIsRefusedOnlyWhenItHasToWait)
{
    KZ::FrameSlots slots(1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(slots.reserve(nan));
    EXPECT_THROW(slots.reserve(nan), std::invalid_argument);
}

// A reserver that sleeps at once still times out, and gets the place that
// a release frees.
TEST(FrameSlots, AReserverThatSleepsAtOnceGetsTheReleasedPlace)
{
    KZ::FrameSlots slots(1);
    ASSERT_TRUE(slots.reserve(0));
    EXPECT_FALSE(slots.reserve(5, KZ::FrameSlots::Waiting::Sleep));
    auto woken = std::async(std::launch::async, [&] { return slots.reserve(-1, KZ::FrameSlots::Waiting::Sleep); });
    std::this_thread::sleep_for(asleep);
    slots.release();
    const bool woken_in_time = woken.wait_for(10s) == std::future_status::ready;
    if (!woken_in_time) {
        slots.close();
    }
    ASSERT_TRUE(woken_in_time) << "the release did not wake the sleeper";
    EXPECT_TRUE(woken.get());
    EXPECT_FALSE(slots.reserve(0));
}

// A release wakes a reserver that went to sleep without limit; the close
// wakes the others with a refusal, and no place is given out once closed.
TEST(FrameSlots, ReleaseWakesASleeperAndCloseRefusesTheRest)
{
    KZ::FrameSlots slots(1);
    ASSERT_TRUE(slots.reserve(0));
    auto woken = std::async(std::launch::async, [&] { return slots.reserve(-1); });
    std::this_thread::sleep_for(asleep);
    slots.release();
    const bool woken_in_time = woken.wait_for(10s) == std::future_status::ready;
    if (!woken_in_time) {
        slots.close();  // lets the sleeper go, so the test fails instead of hanging
    }
    ASSERT_TRUE(woken_in_time) << "the release did not wake the sleeper";
    EXPECT_TRUE(woken.get());

    std::vector<std::future<bool>> refused;
    for (int i = 0; i < 3; ++i) {
        refused.push_back(std::async(std::launch::async, [&] { return slots.reserve(-1); }));
    }
    std::this_thread::sleep_for(asleep);
    slots.close();
    for (auto& waiter : refused) {
        ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(waiter.get());
    }
    slots.release();
    EXPECT_FALSE(slots.reserve(0));
}

// Many submitters taking and giving back places: never more holders than
// places, and every place comes back.
TEST(FrameSlots, ManyThreadsNeverHoldMoreThanTheCapacity)
{
    constexpr int capacity = 3;
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    KZ::FrameSlots slots(capacity);
    std::atomic<int> holders{0};
    std::atomic<int> most_holders{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                if (!slots.reserve(10000)) {
                    ADD_FAILURE() << "no place within 10 s while the others kept giving theirs back";
                    return;
                }
                const int now = holders.fetch_add(1) + 1;
                int most = most_holders.load();
                while (now > most && !most_holders.compare_exchange_weak(most, now)) {
                }
                holders.fetch_sub(1);
                slots.release();
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_LE(most_holders.load(), capacity);
    EXPECT_GE(most_holders.load(), 1);
    for (int i = 0; i < capacity; ++i) {
        EXPECT_TRUE(slots.reserve(0)) << "place " << i << " was lost";
    }
    EXPECT_FALSE(slots.reserve(0));
}

}  // namespace
