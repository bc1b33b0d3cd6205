// The asynchronous processor with the test plug-in's asynchronous device type
// KZPASYNC/PA1 (2 devices, traits 7). The plug-in's agent completes frames on
// its own thread and obeys DEVICE "ExtraDeviceParams" ("fail", "delay_ms",
// "hold", "linger_ms", "raise_after_completing_frame",
// "raise_and_complete_later_frame").

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/kz_core_system.h"
#include "Core/kz_pipeline_processor_async.h"
#include "Core/kz_pipeline_processor_factory.h"
#include "Core/kz_resource_allocator.h"
#include "Utilities/kz_exception.h"
#include "Utilities/kz_file_utilities.h"
#include "tests/support/kz_test_support.h"
#include "processor_test_support.h"

namespace {

using kzptest::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Results = std::vector<std::pair<int, json>>;

double millisecondsSince(std::chrono::steady_clock::time_point begin)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

class AsyncProcessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = KZ::CoreSystem::instance();
        allocator = core->resourceAllocator();
        type = allocator->deviceTypeFromName("KZPASYNC", "PA1");
        ASSERT_TRUE(allocator->deviceTypeValid(type));
    }

    static json document(const json& extra, double timeout_ms = 5000.0, bool measure_time = false)
    {
        json device = {{"RuntimeAgent", "KZPASYNC"}, {"DeviceType", "PA1"}, {"ExtraDeviceParams", extra}};
        if (timeout_ms != 0) {
            device["DeviceTimeout_ms"] = timeout_ms;
        }
        return kzptest::rawTensorModel(device, measure_time, "/models/async.model");
    }

    std::shared_ptr<KZ::CorePipelineProcessorIf> made(const json& doc, kzptest::ProcessorRig& on)
    {
        auto processor = on.make(allocator->deviceTypeInfoGet(type), doc, 0b11);
        return processor;
    }

    std::shared_ptr<KZ::CorePipelineProcessorIf> started(const json& doc, kzptest::ProcessorRig& on)
    {
        auto processor = made(doc, on);
        processor->start();
        return processor;
    }

    static void forwardFrames(KZ::CorePipelineProcessorIf& processor, int first, int count)
    {
        for (int frame_number = first; frame_number < first + count; ++frame_number) {
            processor.forward(kzptest::numberedFrame(frame_number), frame_number);
        }
    }

    static bool isErrorResult(const json& result)
    {
        return result.is_object() && result.size() == 2 && result.value("success", true) == false &&
               result.contains("msg");
    }

    std::shared_ptr<KZ::CoreSystem> core;
    KZ::CoreResourceAllocator* allocator = nullptr;
    KZ::DeviceTypeIndex type;
    kzptest::ProcessorRig rig;
};

TEST_F(AsyncProcessorTest, ResultsCarryTheCoreTimingKeysAndTheAgentsOwn)
{
    auto processor = started(document({{"delay_ms", 30}}, 5000.0, true), rig);
    forwardFrames(*processor, 0, 3);
    processor->finish();

    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(rig.sink->frameNumbers(), kzptest::framesUpTo(3));
    for (const auto& [frame_number, result] : results) {
        ASSERT_TRUE(result.is_array()) << result;
        const json& timing = result.at(0).at("Timing");
        EXPECT_EQ(timing.at("CoreInputFrameSize_bytes"), kzptest::numbered_frame_bytes) << timing;
        EXPECT_GE(timing.at("CorePreprocessDuration_ms").get<double>(), 0.0);
        EXPECT_GE(timing.at("CorePostprocessDuration_ms").get<double>(), 0.0);
        EXPECT_EQ(timing.at("FixtureAgentTiming"), 0.25);
        // From hand-off to completion: the agent's delay, not a time stamp.
        const double inference_ms = timing.at("CoreInferenceDuration_ms").get<double>();
        EXPECT_GE(inference_ms, 25.0);
        EXPECT_LT(inference_ms, 20000.0);
    }
}

TEST_F(AsyncProcessorTest, AgentErrorTextBecomesTheFramesErrorResult)
{
    auto processor = started(document({{"fail", "engine overheated"}}), rig);
    forwardFrames(*processor, 0, 4);
    processor->finish();

    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(rig.sink->frameNumbers(), kzptest::framesUpTo(4));
    for (const auto& [frame_number, result] : results) {
        ASSERT_TRUE(isErrorResult(result)) << result;
        const std::string message = result["msg"].get<std::string>();
        EXPECT_THAT(message, StartsWith("engine overheated (frame " + std::to_string(frame_number) + ")"));
        EXPECT_THAT(message, HasSubstr("When running model 'async'"));
    }
    // No frame took a post-processor.
    EXPECT_EQ(processor->postprocessorPoolSize(), 0u);
}

TEST_F(AsyncProcessorTest, FinishWaitsTwiceTheOutstandingFramesTimesTheTimeoutThenAnswersThem)
{
    auto processor = started(document({{"hold", true}}, 100.0), rig);
    forwardFrames(*processor, 0, 3);
    ASSERT_TRUE(rig.sink->results().empty());

    const auto begin = std::chrono::steady_clock::now();
    processor->finish();
    const double waited_ms = millisecondsSince(begin);

    // 2 x 3 frames x 100 ms; the upper bound is generous.
    EXPECT_GE(waited_ms, 550.0);
    EXPECT_LT(waited_ms, 5000.0);
    // Every frame that never completed has its error result, in frame order.
    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(rig.sink->frameNumbers(), kzptest::framesUpTo(3));
    for (const auto& entry : results) {
        ASSERT_TRUE(isErrorResult(entry.second)) << entry.second;
        EXPECT_THAT(entry.second["msg"].get<std::string>(), HasSubstr("No inference result for frame"));
    }
}

TEST_F(AsyncProcessorTest, FinishWithNothingOutstandingReturnsAtOnceEndsTheJobAndReleasesTheAgent)
{
    const std::string events = std::string(std::getenv("HOME")) + "/kzp_fixture_events.txt";
    const kztest::ScopedEnv record_events("KZP_FIXTURE_EVENTS", events);
    // KZPASYNC/PL1 has one device that the host locks: a job holds it from
    // start to finish, so a second job gets it only once the first gave its
    // agent back.
    const KZ::DeviceTypeIndex locked_type = allocator->deviceTypeFromName("KZPASYNC", "PL1");
    ASSERT_TRUE(allocator->deviceTypeValid(locked_type));
    json doc = document(json::object(), 0);  // no timeout: finish could wait 100 s
    doc["DEVICE"][0]["DeviceType"] = "PL1";

    auto first = rig.make(allocator->deviceTypeInfoGet(locked_type), doc, 0b1, 7);
    first->start();
    forwardFrames(*first, 0, 2);
    ASSERT_TRUE(rig.sink->waitForCount(2));
    const auto begin = std::chrono::steady_clock::now();
    first->finish();
    EXPECT_LT(millisecondsSince(begin), 2000.0);
    EXPECT_THAT(KZ::FileHelper::file2string(events), HasSubstr("job finished 7"));

    doc["DEVICE"][0]["DeviceTimeout_ms"] = 2000.0;
    kzptest::ProcessorRig second_rig;
    auto second = second_rig.make(allocator->deviceTypeInfoGet(locked_type), doc, 0b1, 8);
    EXPECT_NO_THROW(second->start());
    second->finish();
}

// An agent may complete a frame before its hand-off returns. Once the results
// are in, finish still waits for those frame tasks: they hold the processor,
// and through it the core system, which a task ending after its owner let go
// would then tear down on a pool thread while the process goes on or exits.
TEST_F(AsyncProcessorTest, FinishWaitsForFrameTasksStillReturningFromTheHandOff)
{
    auto processor = started(document({{"linger_ms", 300}}), rig);
    forwardFrames(*processor, 0, 2);
    ASSERT_TRUE(rig.sink->waitForCount(2));
    processor->finish();
    EXPECT_EQ(processor.use_count(), 1) << "a pool task still holds the processor";
    EXPECT_EQ(rig.sink->frameNumbers(), kzptest::framesUpTo(2));
}

// An agent that completes a frame and then raises from the hand-off: that
// frame ends once, with the result it was completed with, and finish still
// waits for the frame behind it instead of counting the first frame's end
// twice.
TEST_F(AsyncProcessorTest, AFrameCompletedByAHandOffThatRaisesEndsOnce)
{
    auto processor = started(document({{"raise_after_completing_frame", 0}, {"delay_ms", 500}}), rig);
    forwardFrames(*processor, 0, 2);
    processor->finish();
    EXPECT_EQ(processor.use_count(), 1) << "a pool task or completion still holds the processor";
    const Results results = rig.sink->results();
    ASSERT_EQ(rig.sink->frameNumbers(), kzptest::framesUpTo(2));
    EXPECT_TRUE(results[0].second.is_array()) << results[0].second;
    EXPECT_TRUE(results[1].second.is_array()) << results[1].second;
}

// An agent that raises from the hand-off and completes the frame later all
// the same: the frame ended with its error result when the hand-off raised,
// and the late completion starts no task for it, which would post-process
// the frame of a finished job.
TEST_F(AsyncProcessorTest, ACompletionAfterTheHandOffRaisedIsDropped)
{
    const std::string events = std::string(std::getenv("HOME")) + "/kzp_late_completion_events.txt";
    std::remove(events.c_str());
    const kztest::ScopedEnv record_events("KZP_FIXTURE_EVENTS", events);
    const auto recorded = [&events] {
        std::ifstream in(events);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    auto processor = started(document({{"raise_and_complete_later_frame", 0}, {"delay_ms", 200}}), rig);
    forwardFrames(*processor, 0, 1);
    processor->finish();
    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(isErrorResult(results[0].second)) << results[0].second;
    EXPECT_THAT(results[0].second["msg"].get<std::string>(), HasSubstr("fixture hand-off failed"));

    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (recorded().find("completed frame 0") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the fixture never completed frame 0";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rig.pool->stop();  // runs any task the completion queued
    EXPECT_EQ(processor->postprocessorPoolSize(), 0u) << "the late completion post-processed the frame";
    EXPECT_EQ(rig.sink->results().size(), 1u);
    EXPECT_EQ(processor.use_count(), 1);
}

TEST_F(AsyncProcessorTest, LateCompletionsAfterTheTimeoutAreDroppedAndNeverTouchAReleasedProcessor)
{
    kzptest::ProcessorRig late_rig;
    std::weak_ptr<KZ::CorePipelineProcessorIf> watch;
    {
        auto processor = started(document({{"delay_ms", 500}}, 40.0), late_rig);
        watch = processor;
        forwardFrames(*processor, 0, 2);
        processor->finish();  // gives up after 2 x 2 x 40 ms
        ASSERT_EQ(late_rig.sink->results().size(), 2u);
    }
    // The completions arrive after the owner let the processor go.
    const auto begin = std::chrono::steady_clock::now();
    while (!watch.expired() && millisecondsSince(begin) < 20000.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(watch.expired());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // One result per frame: the error results written at the timeout.
    const Results results = late_rig.sink->results();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& entry : results) {
        EXPECT_TRUE(isErrorResult(entry.second)) << entry.second;
    }
}

TEST_F(AsyncProcessorTest, PreprocessingErrorIsTheFrameResultAndDoesNotBlockFinish)
{
    auto processor = started(document(json::object(), 0), rig);
    processor->forward(kzptest::textFrame({"a", "b"}), 0);  // two tensors for one input
    forwardFrames(*processor, 1, 2);

    const auto begin = std::chrono::steady_clock::now();
    processor->finish();
    EXPECT_LT(millisecondsSince(begin), 5000.0);

    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(rig.sink->frameNumbers(), kzptest::framesUpTo(3));
    ASSERT_TRUE(isErrorResult(results[0].second)) << results[0].second;
    EXPECT_THAT(results[0].second["msg"].get<std::string>(), HasSubstr("does not match the number of model inputs"));
    EXPECT_FALSE(results[1].second.contains("success"));
    EXPECT_FALSE(results[2].second.contains("success"));
}

TEST_F(AsyncProcessorTest, ManyFramesReachTheStreamInFrameOrder)
{
    kzptest::ProcessorRig wide(8);
    auto processor = started(document({{"delay_ms", 1}}), wide);
    const int frames = 64;
    forwardFrames(*processor, 0, frames);
    processor->finish();

    EXPECT_EQ(wide.sink->frameNumbers(), kzptest::framesUpTo(frames));
    for (const auto& [frame_number, result] : wide.sink->results()) {
        EXPECT_FALSE(result.contains("success")) << frame_number << ": " << result;
    }
}

TEST_F(AsyncProcessorTest, StartRaisesWhenTheDeviceTypeIsNotSupported)
{
    json doc = document(json::object());
    doc["DEVICE"][0]["RuntimeAgent"] = "NOSUCH";
    auto processor = made(doc, rig);
    EXPECT_THROW(processor->start(), KZException);
}

}  // namespace

#include <future>
#include <limits>

#include "Core/kz_core_runtime.h"
#include "Core/kz_device_mutex_keeper.h"
#include "tests/concurrency/kz_process_helpers.h"

namespace {

// Whether another process can take the device mutex right now.
bool freeForOtherProcesses(KZ::InterprocessMutex& device)
{
    kztest::ChildProcess child([&device] {
        if (!device.lock(0)) {
            return 1;
        }
        device.unlock();
        return 0;
    });
    return child.wait() == 0;
}

// A job on KZPASYNC/PL1 (one device, locked by the host) holds the device
// from its start to its finish. Its runtime is built on one thread and
// destroyed on another that stays alive meanwhile: the device must be free
// afterwards, for a fresh thread and for another process.
TEST_F(AsyncProcessorTest, DeviceOfAJobStartedOnOneThreadAndFinishedOnAnotherIsFreeAfterwards)
{
    const KZ::DeviceTypeIndex locked_type = allocator->deviceTypeFromName("KZPASYNC", "PL1");
    ASSERT_TRUE(allocator->deviceTypeValid(locked_type));
    json doc = document(json::object(), 5000.0);
    doc["DEVICE"][0]["DeviceType"] = "PL1";
    doc["MODEL_PARAMETERS"][0]["ModelPath"] = "/models/async_threads.model";

    std::unique_ptr<KZ::CoreRuntimeAsync> runtime;
    std::promise<void> built;
    std::promise<void> checked;
    std::thread builder([&] {
        runtime = std::make_unique<KZ::CoreRuntimeAsync>(doc.dump(), [](json&&, const std::string&) {}, 0, 5000.0,
                                                         false);
        for (int frame_number = 0; frame_number < 3; ++frame_number) {
            KZ::BasicTensorVector frame = kzptest::numberedFrame(frame_number);
            runtime->predict(frame, "");
        }
        runtime->wait();
        built.set_value();
        checked.get_future().wait();  // alive until the checks are done
    });
    built.get_future().wait();
    EXPECT_FALSE(allocator->deviceLock(locked_type, 0b1, 0));  // the job holds it
    std::thread([&] { runtime.reset(); }).join();

    bool taken_by_fresh_thread = false;
    std::thread([&] {
        taken_by_fresh_thread = allocator->deviceLock(locked_type, 0b1, 2000);
        if (taken_by_fresh_thread) {
            allocator->deviceUnlock(locked_type, 0b1);
        }
    }).join();
    const bool free_for_others = freeForOtherProcesses((*allocator->deviceVectorGet(locked_type))[0]);
    checked.set_value();
    builder.join();
    EXPECT_TRUE(taken_by_fresh_thread);
    EXPECT_TRUE(free_for_others);
}

// A process that dies holding the device leaves it to the next locker, here
// this process through its keeper.
TEST_F(AsyncProcessorTest, DeviceOfAHolderKilledWhileHoldingItIsTakenOver)
{
    const KZ::DeviceTypeIndex locked_type = allocator->deviceTypeFromName("KZPASYNC", "PL1");
    KZ::InterprocessMutex& device = (*allocator->deviceVectorGet(locked_type))[0];
    kztest::SignalPipe ready;
    kztest::ChildProcess holder([&] {
        // No thread is started in the forked child (not safe after a
        // multi-threaded fork): it takes the mutex itself.
        KZ::InterprocessMutex own(device.name());
        ready.send(own.lock(-1) ? 'y' : 'n');
        for (;;) {
            ::pause();
        }
        return 0;
    });
    ASSERT_EQ(ready.receive(), 'y');
    EXPECT_FALSE(allocator->deviceLock(locked_type, 0b1, 0));
    holder.kill();
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);
    ASSERT_TRUE(allocator->deviceLock(locked_type, 0b1, 5000));
    allocator->deviceUnlock(locked_type, 0b1);
    EXPECT_TRUE(freeForOtherProcesses(device));
}

// An infinite or very large device timeout means no limit for finish: the
// frames still get their real results.
TEST_F(AsyncProcessorTest, HugeTimeoutWaitsForTheFramesInsteadOfFailingThem)
{
    for (const double timeout_ms : {1e13, std::numeric_limits<double>::infinity()}) {
        kzptest::ProcessorRig huge_rig;
        json doc = document({{"delay_ms", 100}}, 5000.0);
        auto processor = made(doc, huge_rig);
        processor->modelParams().paramSet("DEVICE", "DeviceTimeout_ms", timeout_ms, 0);
        processor->start();
        forwardFrames(*processor, 0, 3);
        processor->finish();
        const Results results = huge_rig.sink->results();
        ASSERT_EQ(results.size(), 3u) << timeout_ms;
        for (const auto& [frame_number, result] : results) {
            EXPECT_FALSE(isErrorResult(result)) << timeout_ms << ": frame " << frame_number << ": " << result;
        }
    }
}

}  // namespace
