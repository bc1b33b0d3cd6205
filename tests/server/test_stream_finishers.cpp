// The threads that finish the HTTP server's closed streams: a ready stream is
// never held by slow ones, a stream that never gets ready is finished all the
// same, and nothing queued is lost when the finishers go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Core/kz_stream_finishers.h"

namespace {

using namespace std::chrono_literals;

// A job that blocks until released, as finishing a stream with slow frames does.
class SlowJob {
public:
    std::function<void()> job()
    {
        return [this] {
            m_started.set_value();
            m_release.wait();
        };
    }
    void waitStarted() { ASSERT_EQ(m_started_seen.wait_for(30s), std::future_status::ready); }
    void release() { m_release_set.set_value(); }

private:
    std::promise<void> m_started;
    std::future<void> m_started_seen = m_started.get_future();
    std::promise<void> m_release_set;
    std::shared_future<void> m_release = m_release_set.get_future().share();
};

TEST(StreamFinishers, AReadyJobRunsWhileMoreSlowJobsWaitThanThereAreThreads)
{
    KZ::StreamFinishers finishers(2);
    std::vector<std::unique_ptr<SlowJob>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<SlowJob>());
        finishers.add(slow.back()->job());
    }
    slow.front()->waitStarted();  // one thread is held
    std::promise<void> ran;
    auto ticket = finishers.add([&ran] { ran.set_value(); });
    KZ::StreamFinishers::ready(ticket);
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
    for (auto& job : slow) {
        job->release();
    }
    finishers.drain();
}

TEST(StreamFinishers, AJobNeverReadyRunsAndAJobThatRaisesEndsOnlyItself)
{
    KZ::StreamFinishers finishers(2);
    finishers.add([] { throw std::runtime_error("failed finish"); });
    std::promise<void> ran;
    finishers.add([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

TEST(StreamFinishers, EveryJobLeftRunsOnceWhenTheFinishersGo)
{
    std::atomic<int> runs{0};
    std::vector<KZ::StreamFinishers::Ticket> tickets;
    auto slow = std::make_unique<SlowJob>();
    {
        KZ::StreamFinishers finishers(2);
        finishers.add(slow->job());
        slow->waitStarted();
        for (int i = 0; i < 20; ++i) {
            tickets.push_back(finishers.add([&runs] { ++runs; }));
        }
        KZ::StreamFinishers::ready(tickets[3]);
        KZ::StreamFinishers::ready(tickets[3]);
        slow->release();
    }
    EXPECT_EQ(runs.load(), 20);
    // A stream that gets ready after the finishers went changes nothing.
    KZ::StreamFinishers::ready(tickets[5]);
    EXPECT_EQ(runs.load(), 20);
}

TEST(StreamFinishers, DrainWaitsForJobsThatAllReadyLetsRun)
{
    KZ::StreamFinishers finishers(2);
    SlowJob slow;
    finishers.add(slow.job());
    slow.waitStarted();
    std::atomic<int> runs{0};
    for (int i = 0; i < 5; ++i) {
        finishers.add([&runs] { ++runs; });
    }
    // The thread that takes waiting jobs is held: only allReady lets the
    // thread for ready jobs take them.
    finishers.allReady();
    auto drained = std::async(std::launch::async, [&finishers] { finishers.drain(); });
    EXPECT_EQ(drained.wait_for(500ms), std::future_status::timeout);  // the slow job is still running
    slow.release();
    EXPECT_EQ(drained.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(runs.load(), 5);
}

}  // namespace
