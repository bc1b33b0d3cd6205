// A pool may be destroyed by one of its own tasks (tasks hold processors,
// processors hold the pool), and a queue's leftover items may run code when
// they are destroyed.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "Utilities/kz_limited_queue.h"
#include "Utilities/kz_micro_thread_pool.h"
#include "tests/concurrency/kz_process_helpers.h"

namespace {

TEST(PoolLifetime, LastReferenceDroppedOnAWorkerEndsThePool)
{
    auto pool = std::make_shared<KZ::MicroThreadPool>(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> finished;
    std::promise<int> ran_after;
    // The task holds the only reference once the caller let go: dropping it
    // destroys the pool on that worker, which must not join itself.
    pool->taskSubmit([keep = pool, released, &finished]() mutable {
        released.wait();
        keep.reset();
        finished.set_value();
    });
    // A task queued behind it still runs: the stop request queues behind it.
    pool->taskSubmit([&ran_after] { ran_after.set_value(7); });
    pool.reset();
    release.set_value();
    auto done = finished.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto after = ran_after.get_future();
    ASSERT_EQ(after.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(after.get(), 7);
}

// An item whose destructor uses the queue it is left in.
struct QueueUser {
    explicit QueueUser(KZ::LimitedQueue<std::unique_ptr<QueueUser>>* queue) : m_queue(queue) {}
    ~QueueUser()
    {
        if (m_queue != nullptr) {
            (void)m_queue->size();  // takes the queue's lock
        }
    }
    KZ::LimitedQueue<std::unique_ptr<QueueUser>>* m_queue;
};

TEST(QueueLifetime, LeftoverItemsAreDestroyedOutsideTheLock)
{
    // In a child process: a queue that destroyed its items under its lock
    // would hang here for good.
    kztest::ChildProcess child([] {
        auto queue = std::make_unique<KZ::LimitedQueue<std::unique_ptr<QueueUser>>>(0, false);
        queue->emplace_back(-1, nullptr, std::make_unique<QueueUser>(queue.get()));
        queue.reset();
        return 0;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.waitFor(20000), 0);
}

TEST(QueueLifetime, ItemDroppedForTheNewestIsDestroyedOutsideTheLock)
{
    kztest::ChildProcess child([] {
        KZ::LimitedQueue<std::unique_ptr<QueueUser>> queue(1, true);
        queue.emplace_back(-1, nullptr, std::make_unique<QueueUser>(&queue));
        queue.emplace_back(-1, nullptr, std::make_unique<QueueUser>(nullptr));  // drops the first
        return queue.size() == 1 ? 0 : 1;
    });
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.waitFor(20000), 0);
}

}  // namespace
