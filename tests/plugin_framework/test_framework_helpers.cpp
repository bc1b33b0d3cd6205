// The framework's small helpers: host paths under KZ_PLUGIN_SYSROOT, the
// least-recently-used cache, the counting semaphore, and the queue's
// scan-and-take and close-and-drain.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime_plugins/include/kz_plugin_async_support.h"
#include "Utilities/kz_limited_queue.h"

namespace {

using ::testing::ElementsAre;

TEST(HostPaths, UnderTheSysrootWhenOneIsSet)
{
    ::unsetenv("KZ_PLUGIN_SYSROOT");
    EXPECT_EQ(KZ::hostPath("/dev"), "/dev");
    ::setenv("KZ_PLUGIN_SYSROOT", "", 1);
    // An empty variable counts as unset, so the path comes back unchanged.
    EXPECT_EQ(KZ::hostPath("/proc/device-tree/model"), "/proc/device-tree/model");
    ::setenv("KZ_PLUGIN_SYSROOT", "/tmp/root//", 1);
    // The root's trailing slashes are dropped before joining, so "/tmp/root//" and
    // "/usr/lib/librknnrt.so" meet at a single slash.
    EXPECT_EQ(KZ::hostPath("/usr/lib/librknnrt.so"), "/tmp/root/usr/lib/librknnrt.so");
    ::setenv("KZ_PLUGIN_SYSROOT", "/tmp/root", 1);
    // A path without a leading slash gets one at the join.
    EXPECT_EQ(KZ::hostPath("dev"), "/tmp/root/dev");
    ::unsetenv("KZ_PLUGIN_SYSROOT");
}

TEST(LruCache, EvictsTheLeastRecentlyUsedAndKeepsAValueOnReinsertion)
{
    KZ::LRUCacheBase<int, std::shared_ptr<int>> cache(2);
    cache.insert("a", std::make_shared<int>(1));
    cache.insert("b", std::make_shared<int>(2));
    ASSERT_TRUE(cache.lookup("a"));  // a is now the most recent
    cache.insert("b", std::make_shared<int>(20));
    // This lookup also counts as a use, leaving b ahead of a whatever reinsertion does to the
    // order, so the next insert has to evict a.
    EXPECT_EQ(**cache.lookup("b"), 2) << "reinsertion keeps the stored value";
    cache.insert("c", std::make_shared<int>(3));  // evicts a
    EXPECT_FALSE(cache.lookup("a"));
    // Keys are listed from most to least recently used; the failed lookup of a added nothing.
    EXPECT_THAT(cache.keys(), ElementsAre("c", "b"));
    cache.erase("b");
    // Erasing a key that is absent does nothing.
    cache.erase("nothing");
    EXPECT_THAT(cache.keys(), ElementsAre("c"));
}

TEST(LruCache, AnEvictedValueLivesWhileSomebodyHoldsIt)
{
    KZ::LRUCacheBase<int, std::shared_ptr<int>> cache(1);
    cache.insert("a", std::make_shared<int>(1));
    // Copying the shared_ptr out makes this test a second owner beside the cache.
    std::shared_ptr<int> held = *cache.lookup("a");
    cache.insert("b", std::make_shared<int>(2));
    EXPECT_EQ(*held, 1);
    // A count of 1 shows that eviction dropped the cache's own reference.
    EXPECT_EQ(held.use_count(), 1);
}

TEST(LruCache, TakeHandsAnOwnedValueOverAndForgetsTheKey)
{
    KZ::LRUCacheBase<int, std::unique_ptr<int>> cache(2);
    cache.insert("a", std::make_unique<int>(1));
    cache.insert("b", std::make_unique<int>(2));
    // A unique_ptr cannot be copied, so the value has to be moved out and its entry removed with
    // it.
    std::optional<std::unique_ptr<int>> taken = cache.take("a");
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ(**taken, 1);
    EXPECT_FALSE(cache.take("a"));
    EXPECT_THAT(cache.keys(), ElementsAre("b"));
    cache.insert("c", std::make_unique<int>(3));  // room for it: b stays
    EXPECT_THAT(cache.keys(), ElementsAre("c", "b"));
}

TEST(Semaphore, TakeWaitsForAGive)
{
    KZ::Semaphore semaphore(1);
    semaphore.take();
    std::thread giver([&] { semaphore.give(); });
    // The first take used up the only unit, so this one returns only after the give, whichever
    // thread runs first: 1 - 1 + 1 - 1 = 0.
    semaphore.take();
    giver.join();
    EXPECT_EQ(semaphore.count(), 0);
}

TEST(Semaphore, MovingMovesTheCount)
{
    KZ::Semaphore first(3);
    KZ::Semaphore second(std::move(first));
    EXPECT_EQ(second.count(), 3);
    EXPECT_EQ(first.count(), 0);  // NOLINT: the moved-from count is specified
    KZ::Semaphore third(1);
    // Assignment replaces the target's count instead of adding to it: 3, not 4.
    third = std::move(second);
    EXPECT_EQ(third.count(), 3);
    EXPECT_EQ(second.count(), 0);  // NOLINT
}

TEST(QueueTakeBest, TakesTheHighestScoreOldestOnATieAndMinusOneAtOnce)
{
    KZ::LimitedQueue<int> queue;
    for (int value : {5, 9, 9, 7, 3}) {
        queue.emplace_back(-1, nullptr, value);
    }
    int taken = 0;
    const auto by_value = [](const int& candidate, const int&, int) { return candidate; };
    ASSERT_TRUE(queue.take_best(taken, by_value));
    EXPECT_EQ(taken, 9);
    std::vector<int> compared_with;
    // The queue is now 5, 9, 7, 3. The 5 scores 1 and becomes the best, the 9 only ties and does
    // not displace it, and the 7 returns -1, which ends the scan before 3 is scored.
    const auto seven_at_once = [&](const int& candidate, const int& best, int) {
        compared_with.push_back(best);
        return candidate == 7 ? -1 : 1;
    };
    ASSERT_TRUE(queue.take_best(taken, seven_at_once));
    EXPECT_EQ(taken, 7);
    EXPECT_THAT(compared_with, ElementsAre(5, 5, 5)) << "the front item while there is no best";
    int item = 0;
    std::vector<int> rest;
    while (queue.pop_front(item, 0)) {
        rest.push_back(item);
    }
    EXPECT_THAT(rest, ElementsAre(5, 9, 3)) << "the others keep their order";
}

TEST(QueueTakeBest, WaitsUntilAnItemQualifiesAndEndsAtClose)
{
    KZ::LimitedQueue<int> queue;
    queue.emplace_back(-1, nullptr, 1);
    // A score of 0 means the item does not qualify, so the 1 stays queued and the taker waits for
    // the 4.
    const auto only_even = [](const int& candidate, const int&, int) { return candidate % 2 == 0 ? 1 : 0; };
    int taken = -1;
    std::thread taker([&] { EXPECT_TRUE(queue.take_best(taken, only_even)); });
    queue.emplace_back(-1, nullptr, 4);
    taker.join();
    EXPECT_EQ(taken, 4);

    // Starts as true so that only a take_best that returned false can pass the check below.
    bool result = true;
    std::thread waiter([&] { result = queue.take_best(taken, only_even); });
    // The leftover 1 never qualifies, so only closing can end the waiter's call; the drain hands
    // that item back.
    const std::deque<int> drained = queue.close_and_drain();
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_THAT(drained, ElementsAre(1));
    EXPECT_FALSE(queue.emplace_back(-1, nullptr, 6));
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
