// Threads that the program's exit stops and joins (ExitJoinedThread): the
// exit ends the running ones through their stop functions and joins them,
// starts no new one afterwards, and gives up on one stuck in user code,
// which then parks where that code returns. The exit's end is for good in a
// process, so each case runs in a forked child of its own (which starts with
// no such threads).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "Utilities/kz_exit_joined_thread.h"
#include "tests/concurrency/kz_process_helpers.h"

namespace {

using namespace std::chrono_literals;
using KZ::ExitJoinedThread;

// A flag threads wait for.
struct Flag {
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;

    void raise()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        set = true;
        changed.notify_all();
    }
    // Waits for it (a generous hang guard only).
    bool await()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [this] { return set; });
    }
};

// Exit status of a child that reports the first unmet expectation.
int failed(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    return 1;
}

int runInChild(const std::function<int()>& body)
{
    kztest::ChildProcess child(body);
    return child.started() ? child.wait() : -1;
}

TEST(ExitJoinedThread, TheExitStopsAndJoinsRunningThreadsAndStartsNoNewOne)
{
    EXPECT_EQ(runInChild([] {
                  Flag stopped;
                  std::atomic<bool> body_ended{false};
                  std::atomic<int> stops{0};
                  ExitJoinedThread waiting([&] {
                                               stopped.await();
                                               body_ended = true;
                                           },
                                           [&] {
                                               ++stops;
                                               stopped.raise();
                                           });
                  ExitJoinedThread ended_by_itself([] {}, [&] { stops += 100; });
                  ended_by_itself.join();
                  ExitJoinedThread::endAll(60s);
                  if (!body_ended) {
                      return failed("a running thread was not ended by the exit");
                  }
                  if (stops != 1) {
                      return failed("the stop function was not called once, for the running thread only");
                  }
                  try {
                      ExitJoinedThread late([] {}, [] {});
                      return failed("a thread started after the exit");
                  } catch (const KZ::ExitBegun& error) {
                      if (std::string(error.what()) != "ended by the program's exit") {
                          return failed(error.what());
                      }
                  }
                  waiting.join();  // already joined by the exit: returns at once
                  return 0;
              }),
              0);
}

TEST(ExitJoinedThread, AThreadStillInUserCodeAtTheBoundParksWhereThatCodeReturns)
{
    EXPECT_EQ(runInChild([] {
                  Flag user_code_returns;
                  Flag about_to_park;
                  std::atomic<bool> ran_on{false};
                  // Stands for a result callback that ignores the stop and returns later.
                  ExitJoinedThread stuck(
                      [&] {
                          user_code_returns.await();
                          about_to_park.raise();
                          ExitJoinedThread::parkIfAbandoned();
                          ran_on = true;
                      },
                      [] {});
                  ExitJoinedThread::endAll(100ms);
                  user_code_returns.raise();
                  if (!about_to_park.await()) {
                      return failed("the thread did not come back from its user code");
                  }
                  std::this_thread::sleep_for(200ms);
                  if (ran_on) {
                      return failed("a thread the exit gave up on ran on after its user code returned");
                  }
                  stuck.join();  // parked for good: the owner's join gives it up instead of waiting
                  return 0;
              }),
              0);
}

}  // namespace
