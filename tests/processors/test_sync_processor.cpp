// The synchronous processor with the test plug-in's synchronous device type
// KZPSYNC/PS1 (3 devices, traits 0, locked by the host).

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/kz_core_system.h"
#include "Core/kz_pipeline_processor_factory.h"
#include "Core/kz_pipeline_processor_sync.h"
#include "Core/kz_resource_allocator.h"
#include "processor_test_support.h"

namespace {

using kzptest::json;
using ::testing::HasSubstr;
using Results = std::vector<std::pair<int, json>>;

// Sends frames through the synchronous processor on KZPSYNC/PS1 and checks what reaches the sink
// of the rig. A test builds a model document, has started() create and start the processor with a
// device mask, forwards frames, and calls finish before it reads the results. Two tests also wait
// for a number of results before finish, since their next step depends on them. Device locks
// belong to the allocator of the shared core, so a test that takes one itself also gives it back.
class SyncProcessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = KZ::CoreSystem::instance();
        allocator = core->resourceAllocator();
        type = allocator->deviceTypeFromName("KZPSYNC", "PS1");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // invalid type.
        ASSERT_TRUE(allocator->deviceTypeValid(type));
    }

    // The timeout bounds how long a frame waits for its device; tests that need a shorter one
    // overwrite it in the returned document. Tests that call servingDevice need measure_time on,
    // because it reads the Timing entry.
    static json document(bool measure_time = true)
    {
        return kzptest::rawTensorModel(
            {{"RuntimeAgent", "KZPSYNC"}, {"DeviceType", "PS1"}, {"DeviceTimeout_ms", 5000.0}}, measure_time,
            "/models/sync.model");
    }

    // Takes the rig as a parameter so that a test can bring its own, as the one with four workers
    // does.
    std::shared_ptr<KZ::CorePipelineProcessorIf> started(const json& doc, uint64_t mask, kzptest::ProcessorRig& on)
    {
        auto processor = on.make(allocator->deviceTypeInfoGet(type), doc, mask);
        processor->start();
        return processor;
    }

    // The device mask the agent of a frame was configured with, from the
    // timing it added to the result.
    static uint64_t servingDevice(const json& result)
    {
        // Accepts a result array or a single object. A missing Timing entry makes at() throw,
        // which fails the test.
        const json& first = result.is_array() ? result.at(0) : result;
        return first.at("Timing").at("FixtureDeviceMask").get<uint64_t>();
    }

    std::shared_ptr<KZ::CoreSystem> core;
    // Not owned: it points into core, which the fixture holds for as long as the test runs.
    KZ::CoreResourceAllocator* allocator = nullptr;
    KZ::DeviceTypeIndex type;
    // Declared last, so it is destroyed first, while the fixture still holds the core.
    kzptest::ProcessorRig rig;
};

TEST_F(SyncProcessorTest, DevicesTakeTurnsLowestFirstAndStartBeginsAgain)
{
    // Mask 0b101 selects devices 0 and 2, which show up in the results as masks 1 and 4.
    auto processor = started(document(), 0b101, rig);
    for (int frame_number = 0; frame_number < 5; ++frame_number) {
        processor->forward(kzptest::numberedFrame(frame_number), frame_number);
    }
    processor->finish();
    processor->start();
    for (int frame_number = 5; frame_number < 8; ++frame_number) {
        processor->forward(kzptest::numberedFrame(frame_number), frame_number);
    }
    processor->finish();

    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), 8u);
    EXPECT_EQ(rig.sink->frameNumbers(), kzptest::framesUpTo(8));
    std::vector<uint64_t> devices;
    for (const auto& entry : results) {
        devices.push_back(servingDevice(entry.second));
    }
    // The first five frames alternate 1, 4, 1, 4, 1. Going on from there, frame 5 would get 4; it
    // gets 1 because the second start begins the turns again at the lowest device.
    EXPECT_EQ(devices, (std::vector<uint64_t>{1, 4, 1, 4, 1, 1, 4, 1}));
}

TEST_F(SyncProcessorTest, ResultsCarryTheTimingOfEveryStage)
{
    auto processor = started(document(), 0b1, rig);
    processor->forward(kzptest::numberedFrame(0), 0);
    processor->finish();

    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), 1u);
    const json& first = results[0].second.at(0);
    const json& timing = first.at("Timing");
    EXPECT_EQ(timing.at("CoreInputFrameSize_bytes"), kzptest::numbered_frame_bytes);
    for (const char* key : {"CorePreprocessDuration_ms", "CoreInferenceDuration_ms", "CorePostprocessDuration_ms"}) {
        // Fatal, because operator[] on a const json must not be used with a missing key.
        ASSERT_TRUE(timing.contains(key)) << key;
        EXPECT_GE(timing[key].get<double>(), 0.0) << key;
    }
}

TEST_F(SyncProcessorTest, WithoutMeasureTimeResultsHaveNoTiming)
{
    auto processor = started(document(false), 0b1, rig);
    processor->forward(kzptest::numberedFrame(0), 0);
    processor->finish();

    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), 1u);
    // at(0) also demands an array, so an error object would throw here and not pass as a result
    // without timing.
    EXPECT_FALSE(results[0].second.at(0).contains("Timing")) << results[0].second;
}

TEST_F(SyncProcessorTest, ManyFramesReachTheStreamInOrderAndReuseThePools)
{
    kzptest::ProcessorRig wide(4);
    auto processor = started(document(false), 0b111, wide);
    const int frames = 40;
    for (int frame_number = 0; frame_number < frames; ++frame_number) {
        processor->forward(kzptest::numberedFrame(frame_number), frame_number);
    }
    processor->finish();

    EXPECT_EQ(wide.sink->frameNumbers(), kzptest::framesUpTo(frames));
    for (const auto& [frame_number, result] : wide.sink->results()) {
        // contains() is false for an array, so normal results pass and only an object with a
        // success key fails.
        EXPECT_FALSE(result.contains("success")) << frame_number << ": " << result;
    }
    // At most one object per worker was ever in use at once.
    EXPECT_GE(processor->preprocessorPoolSize(), 1u);
    // The exact size depends on how the four workers overlapped, so only the range from 1 to 4 is
    // fixed.
    EXPECT_LE(processor->preprocessorPoolSize(), 4u);
    EXPECT_GE(processor->postprocessorPoolSize(), 1u);
    EXPECT_LE(processor->postprocessorPoolSize(), 4u);
}

TEST_F(SyncProcessorTest, PreprocessingErrorIsTheFrameResultAndThePreprocessorIsDropped)
{
    auto processor = started(document(false), 0b1, rig);
    processor->forward(kzptest::textFrame({"a", "b"}), 0);  // two tensors for one input
    processor->finish();
    // Read after finish, when the failed frame is done: 0 shows that its pre-processor was not
    // returned to the pool.
    EXPECT_EQ(processor->preprocessorPoolSize(), 0u);

    // Forwarded without another start: finish leaves the processor able to take frames.
    processor->forward(kzptest::numberedFrame(1), 1);
    processor->finish();

    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), 2u);
    // The default of true makes a result without a success key fail this check.
    EXPECT_EQ(results[0].second.value("success", true), false) << results[0].second;
    EXPECT_THAT(results[0].second.value("msg", ""), HasSubstr("does not match the number of model inputs"));
    EXPECT_THAT(results[0].second.value("msg", ""), HasSubstr("When running model 'sync'"));
    EXPECT_FALSE(results[1].second.contains("success")) << results[1].second;
    // The good frame found the pool empty, had a new pre-processor built and gave it back, hence
    // exactly 1.
    EXPECT_EQ(processor->preprocessorPoolSize(), 1u);
}

TEST_F(SyncProcessorTest, DeviceHeldElsewhereGivesAnErrorResultAndLaterFramesRun)
{
    json doc = document(false);
    doc["DEVICE"][0]["DeviceTimeout_ms"] = 200.0;
    auto processor = started(doc, 0b011, rig);

    // Device 0 is held by this thread, so the frame meant for it cannot lock
    // it within the timeout; device 1 is free.
    ASSERT_TRUE(allocator->deviceLock(type, 0b001, -1));
    processor->forward(kzptest::numberedFrame(0), 0);
    processor->forward(kzptest::numberedFrame(1), 1);
    // Both results must be in before the unlock. Released earlier, device 0 could still reach
    // frame 0 within its 200 ms and the expected error would not occur.
    ASSERT_TRUE(rig.sink->waitForCount(2));
    allocator->deviceUnlock(type, 0b001);
    // Turns over mask 0b011 go 0, 1, 0; the frame that failed used up its turn as well.
    processor->forward(kzptest::numberedFrame(2), 2);  // device 0 again, now free
    processor->finish();

    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].second.value("success", true), false) << results[0].second;
    EXPECT_FALSE(results[1].second.contains("success")) << results[1].second;
    EXPECT_FALSE(results[2].second.contains("success")) << results[2].second;
}

TEST_F(SyncProcessorTest, PostprocessingErrorComesAfterTheAgentWentBack)
{
    // Every frame's post-processor fails to build. The frames share one device
    // with a short timeout: had a frame kept its agent (and device) past its
    // inference, the next frame could not get it and would fail differently.
    json doc = document(false);
    doc["DEVICE"][0]["DeviceTimeout_ms"] = 1000.0;
    // A script path outside the base path is refused before any worker starts.
    doc["POST_PROCESS"][0]["PythonFile"] = "../nonexistent/kzp_post.py";
    auto processor = started(doc, 0b1, rig);
    for (int frame_number = 0; frame_number < 3; ++frame_number) {
        processor->forward(kzptest::numberedFrame(frame_number), frame_number);
    }
    processor->finish();

    const Results results = rig.sink->results();
    ASSERT_EQ(results.size(), 3u);
    for (const auto& [frame_number, result] : results) {
        EXPECT_EQ(result.value("success", true), false) << result;
        EXPECT_THAT(result.value("msg", ""), ::testing::Not(HasSubstr("Fail to"))) << frame_number;
        // The defaults differ on purpose: if the messages were missing, "" would be compared with
        // "-" and the check would fail.
        EXPECT_EQ(result.value("msg", ""), results[0].second.value("msg", "-"));
    }
    // No post-processor was ever built, so there was none to give back.
    EXPECT_EQ(processor->postprocessorPoolSize(), 0u);
}

}  // namespace

namespace {

TEST_F(SyncProcessorTest, AnAgentThrowingNoStandardExceptionStillGivesEveryFrameItsResult)
{
    // A model of its own, so the cache makes (and configures) a new agent.
    json doc = kzptest::rawTensorModel({{"RuntimeAgent", "KZPSYNC"},
                                        {"DeviceType", "PS1"},
                                        {"DeviceTimeout_ms", 5000.0},
                                        {"ExtraDeviceParams", {{"throw_unknown", true}}}},
                                       false, "/models/sync_throws_int.model");
    auto processor = started(doc, 0b111, rig);
    // Four frames on three devices, so the turn comes back to device 0 after an agent has already
    // thrown there.
    for (int frame_number = 0; frame_number < 4; ++frame_number) {
        processor->forward(kzptest::numberedFrame(frame_number), frame_number);
    }
    // Bounded to 10 s and placed before finish, so a frame that never gets its result fails the
    // test here.
    ASSERT_TRUE(rig.sink->waitForCount(4, std::chrono::seconds(10)));
    processor->finish();

    const Results results = rig.sink->results();
    ASSERT_EQ(rig.sink->frameNumbers(), kzptest::framesUpTo(4));
    for (const auto& [frame_number, result] : results) {
        EXPECT_EQ(result.value("success", true), false) << frame_number;
        EXPECT_THAT(result.value("msg", ""), HasSubstr("unknown exception")) << frame_number;
    }
    // The devices went back with the agents: all three are free again.
    ASSERT_TRUE(allocator->deviceLock(type, 0b111, 0));
    // The lock above asked for all three devices without waiting, so it succeeds only if no frame
    // still holds one. They are released again because the allocator belongs to the shared core.
    allocator->deviceUnlock(type, 0b111);
}

}  // namespace
