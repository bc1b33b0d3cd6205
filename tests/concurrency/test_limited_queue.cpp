// Capacity, timeouts, closing, drop-oldest and acceptance of KZ::LimitedQueue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kz_limited_queue.h"

namespace {

using Clock = std::chrono::steady_clock;
using IntQueue = KZ::LimitedQueue<int, KZ::FairLock>;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Counts constructions and destructions so tests can see what the queue built and dropped.
struct Tracked {
    static std::atomic<int> constructed;
    static std::atomic<int> alive;
    int value = 0;
    Tracked() : Tracked(0) {}
    explicit Tracked(int v) : value(v)
    {
        ++constructed;
        ++alive;
    }
    Tracked(Tracked&& other) noexcept : value(other.value) { ++alive; }
    Tracked& operator=(Tracked&& other) noexcept
    {
        value = other.value;
        return *this;
    }
    ~Tracked() { --alive; }
};
std::atomic<int> Tracked::constructed{0};
std::atomic<int> Tracked::alive{0};

std::vector<int> drain(IntQueue& queue)
{
    std::vector<int> items;
    int item = 0;
    while (queue.pop_front(item, 0)) {
        items.push_back(item);
    }
    return items;
}

// Closes the queue when a test ends, so that threads still blocked in it after
// a failed check return and the test fails instead of hanging.
class ClosesOnExit {
public:
    explicit ClosesOnExit(IntQueue& queue) : m_queue(queue) {}
    ~ClosesOnExit() { m_queue.close(); }
    ClosesOnExit(const ClosesOnExit&) = delete;
    ClosesOnExit& operator=(const ClosesOnExit&) = delete;

private:
    IntQueue& m_queue;
};

// Waits (generously) until a thread is blocked, i.e. the future is still pending after a pause.
template <typename T>
void expectStillBlocked(std::future<T>& result)
{
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
}

TEST(LimitedQueue, SequenceNumbersOfOrdinaryPushesCountFromZero)
{
    IntQueue queue(0, false);
    for (uint64_t expected = 0; expected < 5; ++expected) {
        uint64_t sequence = 999;
        ASSERT_TRUE(queue.emplace_back(-1, &sequence, static_cast<int>(expected) * 10));
        EXPECT_EQ(sequence, expected);
    }
    EXPECT_TRUE(queue.emplace_back(0, nullptr, 50));  // a null out-pointer still counts
    uint64_t sequence = 0;
    ASSERT_TRUE(queue.emplace_back(0, &sequence, 60));
    EXPECT_EQ(sequence, 6u);
    EXPECT_EQ(drain(queue), (std::vector<int>{0, 10, 20, 30, 40, 50, 60}));
}

TEST(LimitedQueue, CapacityZeroNeverWaitsNorDrops)
{
    for (const double timeout : {-1.0, 0.0, 10.0}) {
        SCOPED_TRACE(timeout);
        IntQueue queue(0, true);
        const auto start = Clock::now();
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(queue.emplace_back(timeout, nullptr, i));
        }
        EXPECT_LT(millisecondsSince(start), 2000.0);
        EXPECT_EQ(queue.size(), 1000u);
    }
}

TEST(LimitedQueue, FullQueueWithZeroTimeoutRefusesPromptlyAndStaysUnchanged)
{
    IntQueue queue(2, false);
    ASSERT_TRUE(queue.emplace_back(0, nullptr, 1));
    ASSERT_TRUE(queue.emplace_back(0, nullptr, 2));
    uint64_t sequence = 77;
    const auto start = Clock::now();
    EXPECT_FALSE(queue.emplace_back(0, &sequence, 3));
    EXPECT_LT(millisecondsSince(start), 500.0);
    EXPECT_EQ(sequence, 77u);
    EXPECT_EQ(drain(queue), (std::vector<int>{1, 2}));
    // The refused push did not advance the counter.
    ASSERT_TRUE(queue.emplace_back(0, &sequence, 4));
    EXPECT_EQ(sequence, 2u);
}

TEST(LimitedQueue, FullQueueWithTimeoutGivesUpAfterIt)
{
    IntQueue queue(1, false);
    ASSERT_TRUE(queue.emplace_back(0, nullptr, 1));
    const auto start = Clock::now();
    EXPECT_FALSE(queue.emplace_back(100, nullptr, 2));
    const double elapsed = millisecondsSince(start);
    EXPECT_GE(elapsed, 95.0);
    EXPECT_LT(elapsed, 3000.0);
    EXPECT_EQ(drain(queue), (std::vector<int>{1}));
}

TEST(LimitedQueue, BlockedProducerProceedsWhenSpaceAppears)
{
    IntQueue queue(1, false);
    ASSERT_TRUE(queue.emplace_back(0, nullptr, 1));
    auto producer = std::async(std::launch::async, [&] {
        uint64_t sequence = 0;
        const bool pushed = queue.emplace_back(-1, &sequence, 2);
        return pushed ? sequence : 999u;
    });
    expectStillBlocked(producer);
    int item = 0;
    ASSERT_TRUE(queue.pop_front(item, 0));
    EXPECT_EQ(item, 1);
    EXPECT_EQ(producer.get(), 1u);
    ASSERT_TRUE(queue.pop_front(item, 1000));
    EXPECT_EQ(item, 2);
}

TEST(LimitedQueue, PopBackTakesBackTheNewestItemAndFreesItsSlot)
{
    IntQueue queue(2, false);
    ClosesOnExit closes(queue);
    ASSERT_TRUE(queue.emplace_back(0, nullptr, 1));
    ASSERT_TRUE(queue.emplace_back(0, nullptr, 2));
    auto producer = std::async(std::launch::async, [&] { return queue.emplace_back(-1, nullptr, 3); });
    expectStillBlocked(producer);
    int item = 0;
    ASSERT_TRUE(queue.pop_back(item));
    EXPECT_EQ(item, 2);
    EXPECT_TRUE(producer.get()) << "the freed slot admits a waiting producer";
    queue.close();
    ASSERT_TRUE(queue.pop_back(item)) << "a closed queue still gives back its newest item";
    EXPECT_EQ(item, 3);
    EXPECT_EQ(drain(queue), std::vector<int>{1});
    EXPECT_FALSE(queue.pop_back(item));
}

TEST(LimitedQueue, DropOldestReplacesTheFrontWithoutCounting)
{
    Tracked::constructed = 0;
    {
        KZ::LimitedQueue<Tracked, KZ::FairLock> queue(2, true);
        uint64_t sequence = 0;
        ASSERT_TRUE(queue.emplace_back(0, &sequence, 1));
        ASSERT_TRUE(queue.emplace_back(0, &sequence, 2));
        ASSERT_EQ(sequence, 1u);
        const int alive_before = Tracked::alive.load();

        sequence = 55;
        EXPECT_FALSE(queue.emplace_back(0, &sequence, 3));
        EXPECT_EQ(sequence, 55u);  // out-pointer untouched
        EXPECT_EQ(Tracked::alive.load(), alive_before);  // oldest destroyed, new one built
        EXPECT_EQ(queue.size(), 2u);

        Tracked item;
        ASSERT_TRUE(queue.pop_front(item, 0));
        EXPECT_EQ(item.value, 2);
        // The dropping push did not advance the counter: the next ordinary push is number 2.
        ASSERT_TRUE(queue.emplace_back(0, &sequence, 4));
        EXPECT_EQ(sequence, 2u);
        ASSERT_TRUE(queue.pop_front(item, 0));
        EXPECT_EQ(item.value, 3);
        ASSERT_TRUE(queue.pop_front(item, 0));
        EXPECT_EQ(item.value, 4);
    }
    EXPECT_EQ(Tracked::alive.load(), 0);
}

TEST(LimitedQueue, ClosedQueueRefusesWithoutConstructingTheItem)
{
    KZ::LimitedQueue<Tracked, KZ::FairLock> queue(0, false);
    queue.close();
    EXPECT_TRUE(queue.closed());
    Tracked::constructed = 0;
    uint64_t sequence = 9;
    EXPECT_FALSE(queue.emplace_back(-1, &sequence, 1));
    EXPECT_EQ(Tracked::constructed.load(), 0);
    EXPECT_EQ(sequence, 9u);
}

TEST(LimitedQueue, CloseWakesABlockedProducer)
{
    IntQueue queue(1, false);
    ASSERT_TRUE(queue.emplace_back(0, nullptr, 1));
    auto producer = std::async(std::launch::async, [&] { return queue.emplace_back(-1, nullptr, 2); });
    expectStillBlocked(producer);
    queue.close();
    EXPECT_FALSE(producer.get());
    EXPECT_EQ(queue.size(), 1u);
}

TEST(LimitedQueue, CloseWakesABlockedConsumer)
{
    IntQueue queue(0, false);
    auto consumer = std::async(std::launch::async, [&] {
        int item = -1;
        return queue.pop_front(item, -1);
    });
    expectStillBlocked(consumer);
    queue.close();
    EXPECT_FALSE(consumer.get());
}

// A plain taker first watches the queue for a short while, then sleeps: a
// push or a close reaches it in either phase.
struct WakeCase {
    const char* name;
    bool close;                       // close instead of pushing
    std::chrono::milliseconds delay;  // 0: while it watches; 30 ms: once it sleeps
};

class PlainTakerWake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(PlainTakerWake, PushOrCloseReachesIt)
{
    IntQueue queue(0, false);
    auto taker = std::async(std::launch::async, [&] {
        int item = -1;
        return queue.pop_front(item, -1) ? item : -1;
    });
    std::this_thread::sleep_for(GetParam().delay);
    if (GetParam().close) {
        queue.close();
    } else {
        ASSERT_TRUE(queue.emplace_back(0, nullptr, 7));
    }
    const bool answered = taker.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) {
        queue.close();  // lets the taker go, so the test fails instead of hanging
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(taker.get(), GetParam().close ? -1 : 7);
    EXPECT_EQ(queue.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, PlainTakerWake,
    ::testing::Values(WakeCase{"PushWhileWatching", false, std::chrono::milliseconds(0)},
                      WakeCase{"PushWhileAsleep", false, std::chrono::milliseconds(30)},
                      WakeCase{"CloseWhileWatching", true, std::chrono::milliseconds(0)},
                      WakeCase{"CloseWhileAsleep", true, std::chrono::milliseconds(30)}),
    [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

// Takers that each wait for exactly one item of a round: the round's items
// arrive from one or two threads while the takers arrive, spin or sleep. A wake-up that a
// push skipped or lost leaves an item queued and a taker asleep for good, as
// nobody else comes for it.
TEST(LimitedQueue, EveryWaitingPlainTakerGetsItsItemOfARound)
{
    constexpr int kTakers = 6;
    constexpr int kRounds = 600;
    IntQueue queue(0, false);
    std::mutex gate_lock;
    std::condition_variable gate_changed;
    int round = -1;
    int served = 0;
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t) {
        takers.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                {
                    std::unique_lock<std::mutex> guard(gate_lock);
                    gate_changed.wait(guard, [&] { return round >= r; });
                }
                int item = 0;
                if (!queue.pop_front(item, -1)) {
                    return;  // closed: the test failed
                }
                const std::lock_guard<std::mutex> guard(gate_lock);
                ++served;
                gate_changed.notify_all();
            }
        });
    }
    const auto push = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(queue.emplace_back(-1, nullptr, i));
            std::this_thread::yield();
        }
    };
    bool all_served = true;
    for (int r = 0; r < kRounds && all_served; ++r) {
        {
            const std::lock_guard<std::mutex> guard(gate_lock);
            served = 0;
            round = r;
        }
        gate_changed.notify_all();
        // Pauses of different length meet the takers in different phases.
        std::this_thread::sleep_for(std::chrono::microseconds(r % 3 == 2 ? 1000 : 10 * (r % 16)));
        if (r % 3 == 1) {
            std::thread other(push, kTakers / 2);
            push(kTakers - kTakers / 2);
            other.join();
        } else {
            push(kTakers);
        }
        std::unique_lock<std::mutex> guard(gate_lock);
        all_served = gate_changed.wait_for(guard, std::chrono::seconds(60), [&] { return served == kTakers; });
        EXPECT_TRUE(all_served) << "round " << r << ": " << served << " of " << kTakers << " takers served, "
                                << queue.size() << " items left queued";
    }
    queue.close();  // lets takers still waiting after a failure go
    {
        const std::lock_guard<std::mutex> guard(gate_lock);
        round = kRounds;
    }
    gate_changed.notify_all();
    for (std::thread& taker : takers) {
        taker.join();
    }
    EXPECT_EQ(queue.size(), 0u);
}

// Counts the lock's acquisitions by the threads that mark themselves as takers.
class TakerCountingLock {
public:
    void lock()
    {
        m_lock.lock();
        if (t_taker) {
            m_taker_acquisitions.fetch_add(1);
        }
    }
    void unlock() { m_lock.unlock(); }

    static thread_local bool t_taker;
    static std::atomic<int> m_taker_acquisitions;

private:
    KZ::FairLock m_lock;
};

thread_local bool TakerCountingLock::t_taker = false;
std::atomic<int> TakerCountingLock::m_taker_acquisitions{0};

// Takers asleep on an empty queue, items pushed one at a time: each push wakes
// the one taker that takes it, and the others sleep on. A taker takes the
// lock on arrival and once more when woken; a wake-up of every sleeper, or a
// taker that watched the queue though no items had been coming, takes it
// more often.
TEST(LimitedQueue, EachPushWakesOneSleepingTakerOnly)
{
    constexpr int kTakers = 3;
    TakerCountingLock::m_taker_acquisitions = 0;
    KZ::LimitedQueue<int, TakerCountingLock> queue(0, false);
    std::atomic<int> served{0};
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t) {
        takers.emplace_back([&] {
            TakerCountingLock::t_taker = true;
            int item = 0;
            if (queue.pop_front(item, 60000)) {
                served.fetch_add(1);
            }
        });
    }
    while (queue.plain_takers_asleep() < kTakers) {
        std::this_thread::yield();
    }
    for (int i = 0; i < kTakers; ++i) {
        ASSERT_TRUE(queue.emplace_back(-1, nullptr, i));
        while (served.load() < i + 1) {
            std::this_thread::yield();
        }
    }
    for (std::thread& taker : takers) {
        taker.join();
    }
    EXPECT_EQ(TakerCountingLock::m_taker_acquisitions.load(), 2 * kTakers);
}

// Pool-like takers that take items as long as they come, pushers that push in
// bursts, back to back (a taker spins for them, and the pushes must wake a
// sleeper for the items beyond the spinner's) or after pauses (the takers
// sleep). An item whose wake-up was skipped or lost stays queued while the
// takers sleep, and its taker's pop times out.
TEST(LimitedQueue, ItemsOfBurstsReachSpinningAndSleepingTakersAlike)
{
    constexpr int kTakers = 4;
    constexpr int kPushers = 2;
    constexpr int kItemsPerPusher = 20000;
    constexpr int kEnd = -1;
    IntQueue queue(0, false);
    std::vector<std::atomic<int>> taken(kPushers * kItemsPerPusher);
    std::atomic<int> timed_out{0};
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t) {
        takers.emplace_back([&] {
            for (;;) {
                int item = 0;
                if (!queue.pop_front(item, 60000)) {
                    timed_out.fetch_add(1);
                    return;
                }
                if (item == kEnd) {
                    return;
                }
                taken[static_cast<size_t>(item)].fetch_add(1);
            }
        });
    }
    std::vector<std::thread> pushers;
    for (int p = 0; p < kPushers; ++p) {
        pushers.emplace_back([&, p] {
            int item = p * kItemsPerPusher;
            const int end = item + kItemsPerPusher;
            for (int burst = 0; item < end; ++burst) {
                for (int i = 0; i < 1 + (burst * 7 + p) % 8 && item < end; ++i) {
                    ASSERT_TRUE(queue.emplace_back(-1, nullptr, item++));
                }
                if (burst % 5 == 4) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100 + 50 * (burst % 7)));
                } else if (burst % 5 == 3) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (std::thread& pusher : pushers) {
        pusher.join();
    }
    for (int t = 0; t < kTakers; ++t) {
        ASSERT_TRUE(queue.emplace_back(-1, nullptr, kEnd));
    }
    for (std::thread& taker : takers) {
        taker.join();
    }
    EXPECT_EQ(timed_out.load(), 0) << "an item waited while its takers slept";
    int taken_once = 0;
    for (const std::atomic<int>& count : taken) {
        taken_once += count.load() == 1 ? 1 : 0;
    }
    EXPECT_EQ(taken_once, kPushers * kItemsPerPusher);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(LimitedQueue, PopWithZeroTimeoutOnEmptyQueueReturnsAtOnce)
{
    IntQueue queue(0, false);
    int item = 42;
    const auto start = Clock::now();
    EXPECT_FALSE(queue.pop_front(item, 0));
    EXPECT_LT(millisecondsSince(start), 500.0);
    EXPECT_EQ(item, 42);
}

TEST(LimitedQueue, PopWithTimeoutOnEmptyQueueGivesUpAfterIt)
{
    IntQueue queue(0, false);
    int item = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(queue.pop_front(item, 100));
    const double elapsed = millisecondsSince(start);
    EXPECT_GE(elapsed, 95.0);
    EXPECT_LT(elapsed, 3000.0);
}

TEST(LimitedQueue, ClosedQueueStillHandsOutAnAcceptableFrontItem)
{
    IntQueue queue(0, false);
    ASSERT_TRUE(queue.emplace_back(0, nullptr, 7));
    queue.close();
    int item = 0;
    EXPECT_TRUE(queue.pop_front(item, 0));
    EXPECT_EQ(item, 7);
    EXPECT_FALSE(queue.pop_front(item, -1));  // empty and closed: does not wait
}

TEST(LimitedQueue, ClosedQueueKeepsARejectedFrontItem)
{
    IntQueue queue(0, false);
    ASSERT_TRUE(queue.emplace_back(0, nullptr, 7));
    queue.close();
    int item = 0;
    EXPECT_FALSE(queue.pop_front(item, -1, [](const int& v) { return v != 7; }));
    EXPECT_EQ(queue.size(), 1u);
}

TEST(LimitedQueue, RejectedFrontMakesTheConsumerWaitUntilTheFrontIsAcceptable)
{
    IntQueue queue(0, false);
    ASSERT_TRUE(queue.emplace_back(0, nullptr, 1));
    auto even_consumer = std::async(std::launch::async, [&] {
        int item = -1;
        const bool taken = queue.pop_front(item, -1, [](const int& v) { return v % 2 == 0; });
        return taken ? item : -1;
    });
    expectStillBlocked(even_consumer);
    ASSERT_TRUE(queue.emplace_back(0, nullptr, 2));  // behind the rejected front: still waiting
    expectStillBlocked(even_consumer);
    int front = 0;
    ASSERT_TRUE(queue.pop_front(front, 0));
    EXPECT_EQ(front, 1);
    EXPECT_EQ(even_consumer.get(), 2);
    EXPECT_EQ(queue.size(), 0u);
}

// A push wakes only whom it can serve; while a taker with a filter waits,
// an item it refuses must still reach a plain taker waiting beside it.
TEST(LimitedQueue, ItemRefusedByAFilteringTakerReachesAPlainTakerWaitingBesideIt)
{
    IntQueue queue(0, false);
    std::future<int> even_consumer;
    std::future<int> any_consumer;
    const ClosesOnExit release_waiters_if_a_check_fails(queue);  // before the futures wait for their threads
    even_consumer = std::async(std::launch::async, [&] {
        int item = -1;
        return queue.pop_front(item, -1, [](const int& v) { return v % 2 == 0; }) ? item : -1;
    });
    expectStillBlocked(even_consumer);
    any_consumer = std::async(std::launch::async, [&] {
        int item = -1;
        return queue.pop_front(item, -1) ? item : -1;
    });
    expectStillBlocked(any_consumer);
    ASSERT_TRUE(queue.emplace_back(0, nullptr, 1));
    ASSERT_EQ(any_consumer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(any_consumer.get(), 1);
    expectStillBlocked(even_consumer);
    ASSERT_TRUE(queue.emplace_back(0, nullptr, 2));
    EXPECT_EQ(even_consumer.get(), 2);
}

// Each freed slot lets one waiting producer in, and every one of them gets in
// as slots free up one by one.
TEST(LimitedQueue, EachFreedSlotAdmitsOneOfSeveralWaitingProducers)
{
    IntQueue queue(1, false);
    ASSERT_TRUE(queue.emplace_back(0, nullptr, 0));
    std::vector<std::future<bool>> producers;
    const ClosesOnExit release_waiters_if_a_check_fails(queue);  // before the futures wait for their threads
    for (int i = 1; i <= 3; ++i) {
        producers.push_back(std::async(std::launch::async, [&queue, i] { return queue.emplace_back(-1, nullptr, i); }));
    }
    for (auto& producer : producers) {
        expectStillBlocked(producer);
    }
    std::vector<int> taken;
    for (int i = 0; i < 4; ++i) {
        int item = -1;
        ASSERT_TRUE(queue.pop_front(item, 10000));
        taken.push_back(item);
    }
    for (auto& producer : producers) {
        EXPECT_TRUE(producer.get());
    }
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3}));
}

TEST(LimitedQueue, CarriesMoveOnlyItems)
{
    KZ::LimitedQueue<std::unique_ptr<std::string>, KZ::FairLock> queue(0, false);
    ASSERT_TRUE(queue.emplace_back(0, nullptr, std::make_unique<std::string>("frame")));
    ASSERT_TRUE(queue.emplace_back(0, nullptr, nullptr));
    std::unique_ptr<std::string> item;
    ASSERT_TRUE(queue.pop_front(item, 0));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(*item, "frame");
    ASSERT_TRUE(queue.pop_front(item, 0));
    EXPECT_EQ(item, nullptr);
}

TEST(LimitedQueue, DestructionDestroysRemainingItems)
{
    Tracked::alive = 0;
    {
        KZ::LimitedQueue<Tracked, KZ::FairLock> queue(0, false);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(queue.emplace_back(0, nullptr, i));
        }
        EXPECT_EQ(Tracked::alive.load(), 3);
    }
    EXPECT_EQ(Tracked::alive.load(), 0);
}

TEST(LimitedQueue, GatedPushLetsTheGateGoOnceQueuedAndKeepsItOnARefusal)
{
    IntQueue queue(0, false);
    std::mutex gate_mutex;
    std::unique_lock<std::mutex> gate(gate_mutex);
    uint64_t sequence = 9;
    ASSERT_TRUE(queue.emplace_back_gated(gate, &sequence, 7));
    EXPECT_FALSE(gate.owns_lock());
    EXPECT_TRUE(gate_mutex.try_lock()) << "the gate is free for the next pusher";
    gate_mutex.unlock();
    EXPECT_EQ(sequence, 0u);
    int item = 0;
    ASSERT_TRUE(queue.pop_front(item, 0));
    EXPECT_EQ(item, 7);

    queue.close();
    gate.lock();
    EXPECT_FALSE(queue.emplace_back_gated(gate, &sequence, 8));
    EXPECT_TRUE(gate.owns_lock()) << "a refused push leaves the gate to its holder";
}

TEST(LimitedQueue, ManyProducersAndConsumersDeliverEveryItemOnceInProducerOrder)
{
    constexpr int kProducers = 4;
    constexpr int kConsumers = 4;
    constexpr int kPerProducer = 2000;
    IntQueue queue(8, false);
    std::vector<std::vector<int>> received(kConsumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            int item = 0;
            while (queue.pop_front(item, -1)) {
                received[c].push_back(item);
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                ASSERT_TRUE(queue.emplace_back(-1, nullptr, p * kPerProducer + i));
            }
        });
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    while (queue.size() != 0) {
        std::this_thread::yield();
    }
    queue.close();
    for (std::thread& consumer : threads) {
        consumer.join();
    }

    std::vector<int> seen(kProducers * kPerProducer, 0);
    for (const std::vector<int>& items : received) {
        std::vector<int> last(kProducers, -1);
        for (const int item : items) {
            ++seen[item];
            const int producer = item / kPerProducer;
            EXPECT_GT(item, last[producer]) << "items of one producer arrive in order";
            last[producer] = item;
        }
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i], 1) << "item " << i;
    }
}

}  // namespace

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Utilities/kz_deadline.h"

namespace {

// A NaN timeout on a full queue (or an empty one) is refused with an error
// instead of waiting for ever; a queue that need not wait never looks at it.
TEST(LimitedQueue, NaNTimeoutIsRefusedWhenThePushOrPopWouldWait)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    KZ::LimitedQueue<int> queue(1);
    EXPECT_TRUE(queue.emplace_back(nan, nullptr, 1)) << "space at once: no wait";
    auto push = std::async(std::launch::async, [&] { return queue.emplace_back(nan, nullptr, 2); });
    if (push.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        queue.close();  // frees the waiting push
        push.wait();
        FAIL() << "a push with a NaN timeout waited for space";
    }
    EXPECT_THROW(push.get(), std::invalid_argument);
    int item = 0;
    EXPECT_TRUE(queue.pop_front(item, nan));
    EXPECT_EQ(item, 1);
    EXPECT_THROW(queue.pop_front(item, nan), std::invalid_argument);
    EXPECT_EQ(queue.size(), 0u);
}

TEST(Deadline, ReadsTimeoutsAsEveryTimedWaitDoes)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double timeout_ms;
        bool unlimited;
        bool expired;
    };
    const Case cases[] = {{0, false, true},   {-1, true, false},    {-inf, true, false}, {inf, true, false},
                          {1e13, true, false}, {1e300, true, false}, {60000, false, false}};
    for (const Case& c : cases) {
        const KZ::Deadline deadline = KZ::Deadline::after(c.timeout_ms);
        EXPECT_EQ(deadline.unlimited(), c.unlimited) << c.timeout_ms;
        EXPECT_EQ(deadline.expired(), c.expired) << c.timeout_ms;
        if (c.unlimited) {
            EXPECT_EQ(deadline.remainingMs(), -1) << c.timeout_ms;
        } else {
            EXPECT_GE(deadline.remainingMs(), 0) << c.timeout_ms;
            EXPECT_LE(deadline.remainingMs(), c.timeout_ms) << c.timeout_ms;
        }
    }
    EXPECT_THROW(KZ::Deadline::after(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);

    // Its wall-clock form lies as far ahead as what is left.
    const KZ::Deadline minute = KZ::Deadline::after(60000);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec at = minute.realtime();
    const double ahead_ms = (at.tv_sec - now.tv_sec) * 1e3 + (at.tv_nsec - now.tv_nsec) / 1e6;
    EXPECT_GT(ahead_ms, 55000);
    EXPECT_LE(ahead_ms, 60001);
    EXPECT_GE(at.tv_nsec, 0);
    EXPECT_LE(at.tv_nsec, 999999999L);
}

}  // namespace
