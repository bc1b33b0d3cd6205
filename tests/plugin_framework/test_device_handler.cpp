// How device handlers choose their tasks from the runtime's queue, start
// them, and survive a task that cannot start.

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/plugin_framework/framework_test_support.h"

namespace {

using kzftest::CompletionProbe;
using kzftest::deviceType;
using kzftest::HandlerLog;
using kzftest::task;
using kzftest::TestRuntime;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Fills the queue behind a handler that is held at a gate, then opens the gate and compares the
// order in which tasks were taken. In the gated tests the first push occupies the single handler,
// and waiting until the log shows it as taken makes the rest of the order predictable. The tests
// after them run without the gate and look at device masks, the start time, start errors and
// cleanup. Results are read from the handler log and the completion probe, which the runtime's
// threads fill.
constexpr uint64_t all_devices = ~uint64_t{0};

// One runtime whose handlers hold each task at a gate until the test lets
// it go, so the queue can be filled behind a busy handler.
class GatedHandlers : public ::testing::Test {
protected:
    void start(int32_t devices)
    {
        // Set before the runtime is made, because its handlers start in the constructor.
        log->gated = true;
        runtime = std::make_shared<TestRuntime>(TestRuntime::RuntimeDeviceTypeVector{deviceType("D1", devices)}, log);
    }

    void TearDown() override
    {
        // Far more openings than a test leaves tasks behind. If an assertion ends a test early,
        // the handlers still get through the gate and destroying the runtime does not hang.
        for (int i = 0; i < 1000; ++i) {
            log->gate.give();
        }
        runtime.reset();
    }

    void push(const std::string& model, int frame, int job = 0, size_t eager = 8)
    {
        // With the defaults, tasks belong to job 0 and a run of one model may reach 8 tasks.
        runtime->forwardAsync(task("D1", all_devices, model, frame, job, eager, probe.completion()));
    }

    // Lets count held tasks go on.
    void release(int count)
    {
        for (int i = 0; i < count; ++i) {
            log->gate.give();
        }
    }

    std::shared_ptr<HandlerLog> log = std::make_shared<HandlerLog>();
    CompletionProbe probe;
    std::shared_ptr<TestRuntime> runtime;
};

TEST_F(GatedHandlers, ARunOfOneModelIsPreferredUpToItsEagerBatchSize)
{
    start(1);
    push("A", 0);
    ASSERT_TRUE(log->waitTaken(1));
    push("B", 1);
    push("A", 2);
    push("A", 3);
    // More openings than tasks, so no task stays held; the surplus does no harm.
    release(10);
    ASSERT_TRUE(log->waitTaken(4));
    // After A 0 the handler prefers its own model, so A 2 and A 3 pass the older B 1. The run is
    // then 3 long, below the limit of 8, and ends only because no A is left.
    EXPECT_THAT(log->order(), ElementsAre(Pair("A", 0), Pair("A", 2), Pair("A", 3), Pair("B", 1)));
}

TEST_F(GatedHandlers, AfterAFullRunTheOldestTaskComesFirst)
{
    start(1);
    push("A", 0);
    ASSERT_TRUE(log->waitTaken(1));
    // Together with frame 0 these seven make a run of eight, which is exactly the eager batch
    // size.
    for (int frame = 1; frame < 8; ++frame) {
        push("A", frame);
    }
    // Seven openings let frames 0 to 6 go; the handler then takes frame 7 and stops at the gate
    // with it.
    release(7);
    ASSERT_TRUE(log->waitTaken(8));  // the eighth A is held now
    // Pushed while the last A of the full run is held. The next choice therefore sees both tasks,
    // and B 8 wins as the older one.
    push("B", 8);
    push("A", 9);
    release(10);
    ASSERT_TRUE(log->waitTaken(10));
    const auto order = log->order();
    // Skips the eight tasks of the full run, whose order is not the point here.
    const std::vector<std::pair<std::string, int>> after_run(order.begin() + 8, order.end());
    EXPECT_THAT(after_run, ElementsAre(Pair("B", 8), Pair("A", 9)));
}

TEST_F(GatedHandlers, LowerFrameOfTheSameJobGoesFirstOtherJobsKeepQueueOrder)
{
    start(1);
    push("C", 0);
    ASSERT_TRUE(log->waitTaken(1));
    push("A", 7, 1);
    push("A", 6, 1);
    push("A", 17, 2);
    push("A", 16, 3);
    release(10);
    ASSERT_TRUE(log->waitTaken(5));
    // A 7 is the oldest, but A 6 belongs to the same job and has the lower frame, so it goes
    // first. A 17 stays ahead of A 16 because they belong to the jobs 2 and 3, and frames are
    // compared only within a job.
    EXPECT_THAT(log->order(),
                ElementsAre(Pair("C", 0), Pair("A", 6), Pair("A", 7), Pair("A", 17), Pair("A", 16)));
}

TEST_F(GatedHandlers, EagerBatchSizeOneGivesNoPreference)
{
    start(1);
    push("A", 0, 0, 1);
    ASSERT_TRUE(log->waitTaken(1));
    push("B", 1, 0, 1);
    push("A", 2, 0, 1);
    release(10);
    ASSERT_TRUE(log->waitTaken(3));
    // With a limit of 1, A 0 alone is a full run, so the older B 1 comes before A 2.
    EXPECT_THAT(log->order(), ElementsAre(Pair("A", 0), Pair("B", 1), Pair("A", 2)));
}

TEST(DeviceHandlers, OnlyTheDevicesInTheMaskTakeATask)
{
    auto log = std::make_shared<HandlerLog>();
    CompletionProbe probe;
    auto runtime = std::make_shared<TestRuntime>(TestRuntime::RuntimeDeviceTypeVector{deviceType("D1", 2)}, log);
    for (int frame = 0; frame < 20; ++frame) {
        // The mask 0b10 has only bit 1 set, so of the two devices only index 1 may take these
        // frames.
        runtime->forwardAsync(task("D1", 0b10, "A", frame, 0, 8, probe.completion()));
    }
    for (int frame = 20; frame < 40; ++frame) {
        runtime->forwardAsync(task("D1", all_devices, "A", frame, 0, 8, probe.completion()));
    }
    ASSERT_TRUE(probe.waitFor(40));
    // Ends the handler threads, so the log can be read without them writing to it.
    runtime.reset();
    std::set<int32_t> masked_devices;
    std::set<int32_t> any_devices;
    for (const HandlerLog::Taken& entry : log->taken) {
        (entry.task->task_info.m_frame < 20 ? masked_devices : any_devices).insert(entry.device_index);
    }
    EXPECT_EQ(masked_devices, std::set<int32_t>{1});
    // Which device takes an unmasked task depends on thread timing, so nothing more exact can be
    // asked.
    EXPECT_FALSE(any_devices.empty());
    for (const auto& done : probe.done()) {
        EXPECT_EQ(done.error, "") << done.frame;
    }
}

TEST(DeviceHandlers, TheStartTimeIsSystemClockMillisecondsOfNow)
{
    auto log = std::make_shared<HandlerLog>();
    CompletionProbe probe;
    auto runtime = std::make_shared<TestRuntime>(TestRuntime::RuntimeDeviceTypeVector{deviceType("D1", 1)}, log);
    // Uses the same clock and unit as the stamp: milliseconds since the clock's epoch, with a
    // fraction.
    const auto milliseconds_now = [] {
        return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const double before = milliseconds_now();
    runtime->forwardAsync(task("D1", all_devices, "A", 0, 0, 8, probe.completion()));
    ASSERT_TRUE(probe.waitFor(1));
    const double after = milliseconds_now();
    runtime.reset();
    const KZ::json& stamp = log->taken.at(0).timing.at("CoreInferenceDuration_ms");
    ASSERT_TRUE(stamp.is_number_float()) << stamp;
    // One millisecond of slack on either side keeps rounding from failing the comparison.
    EXPECT_GE(stamp.get<double>(), before - 1.0);
    EXPECT_LE(stamp.get<double>(), after + 1.0);
}

TEST(DeviceHandlers, ATaskThatCannotStartFailsAloneAndTheHandlerGoesOn)
{
    auto log = std::make_shared<HandlerLog>();
    CompletionProbe probe;
    auto runtime = std::make_shared<TestRuntime>(TestRuntime::RuntimeDeviceTypeVector{deviceType("D1", 1)}, log);

    auto refused = task("D1", all_devices, "A", 0, 0, 8, probe.completion());
    // The test handler answers this tensor name with a standard exception, and the name
    // refuse_oddly below with something that is not a std::exception. The two take different paths
    // to their error texts.
    refused->inputs.push_back(kzftest::namedTensor("refuse"));
    auto odd = task("D1", all_devices, "A", 1, 0, 8, probe.completion());
    odd->inputs.push_back(kzftest::namedTensor("refuse_oddly"));
    auto unstampable = task("D1", all_devices, "A", 2, 0, 8, probe.completion());
    // The timing is now a JSON string, so storing the start time under a key throws in the JSON
    // library itself.
    unstampable->task_info.m_timing = "not an object";
    auto fine = task("D1", all_devices, "A", 3, 0, 8, probe.completion());
    fine->inputs.push_back(kzftest::namedTensor("fine"));
    for (auto* queued : {&refused, &odd, &unstampable, &fine}) {
        runtime->forwardAsync(*queued);
    }
    ASSERT_TRUE(probe.waitFor(4));
    runtime.reset();

    const auto done = probe.done();
    ASSERT_EQ(done.size(), 4u);
    // One handler works through the queue in order of frames, so the entry at index i is the one
    // of frame i.
    EXPECT_EQ(done[0].error, "Inference start failed: handler refused");
    EXPECT_EQ(done[1].error, "Inference start failed: non-standard exception");
    EXPECT_EQ(done[2].error,
              "Inference start failed: [json.exception.type_error.305] cannot use operator[] with a string "
              "argument with string");
    // The task after three failures succeeds, which shows that the handler thread outlived them.
    EXPECT_EQ(done[3].error, "");
    EXPECT_EQ(done[3].outputs, 1u);
}

TEST(DeviceHandlers, StoppingIdleHandlersRunsEachCleanupOnceOnItsThread)
{
    auto log = std::make_shared<HandlerLog>();
    auto runtime = std::make_shared<TestRuntime>(TestRuntime::RuntimeDeviceTypeVector{deviceType("D1", 2)}, log);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them reach the wait; not required
    runtime->terminate();
    // Read right after terminate, so the cleanups must be finished when it returns.
    ASSERT_EQ(log->cleanup_threads.size(), 2u);
    EXPECT_NE(log->cleanup_threads[0], log->cleanup_threads[1]);
    EXPECT_NE(log->cleanup_threads[0], std::this_thread::get_id());
    // Destroying a runtime that is already stopped must not run the cleanups again; the count
    // below stays at 2.
    runtime.reset();
    EXPECT_EQ(log->cleanup_threads.size(), 2u);
}

TEST(DeviceHandlers, DeviceBitWrapsAtSixtyFour)
{
    EXPECT_EQ(KZ::DeviceHandlerBase::bitOfIndex(0), 1u);
    EXPECT_EQ(KZ::DeviceHandlerBase::bitOfIndex(63), uint64_t{1} << 63);
    // The index counts modulo 64: 64 falls on bit 0, and -1 on bit 63. Devices 0 and 64 therefore
    // share a mask bit and cannot be selected apart.
    EXPECT_EQ(KZ::DeviceHandlerBase::bitOfIndex(64), 1u);
    EXPECT_EQ(KZ::DeviceHandlerBase::bitOfIndex(-1), uint64_t{1} << 63);
}

}  // namespace
