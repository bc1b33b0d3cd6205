// Processors whose results nobody takes any more (a served stream's client
// went, or its server stops): a simulated inference ends early, and finish
// gives up on frames a device does not give back instead of waiting for them
// without limit, so a device never holds the end of a job. A frame left
// behind keeps what it touches by shared ownership until it ends.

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
#include "Core/kz_pipeline_processor_dummy.h"
#include "Core/kz_resource_allocator.h"
#include "tests/support/kz_test_support.h"
#include "processor_test_support.h"

namespace {

using kzptest::json;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Finish returns about a second after the receiver left; before, it waited
// for the whole inference (a minute here). Generous for a loaded machine.
constexpr std::chrono::seconds kFinishBound(20);

bool isErrorResult(const json& result)
{
    return result.is_object() && result.value("success", true) == false && result.contains("msg");
}

class ReceiverGoneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        core = KZ::CoreSystem::instance();
        allocator = core->resourceAllocator();
        std::remove(events.c_str());
    }

    // Waits (generously bounded) until the fixture plug-in recorded event.
    bool eventAwait(const std::string& event) const
    {
        const auto limit = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::ifstream in(events);
            const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (recorded.find(event) != std::string::npos) {
                return true;
            }
            if (Clock::now() > limit) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Whether a frame holds DUMMY device 0: this thread cannot take it at once.
    bool dummyDeviceBusy() const
    {
        constexpr auto holding = KZ::CoreResourceAllocator::DeviceHolding::CallingThread;
        const KZ::DeviceTypeIndex dummy = allocator->deviceTypeFromName("", "DUMMY");
        if (!allocator->deviceLock(dummy, 0b1, 0, holding)) {
            return true;
        }
        allocator->deviceUnlock(dummy, 0b1, holding);
        return false;
    }

    // Runs finish and tells whether it returned within the bound.
    static bool finishesInTime(KZ::CorePipelineProcessorIf& processor)
    {
        const auto begin = Clock::now();
        processor.finish();
        return Clock::now() - begin < kFinishBound;
    }

    const std::string events = std::string(std::getenv("HOME")) + "/kzp_receiver_gone_events.txt";
    const kztest::ScopedEnv record_events{"KZP_FIXTURE_EVENTS", events};
    std::shared_ptr<KZ::CoreSystem> core;
    KZ::CoreResourceAllocator* allocator = nullptr;
    kzptest::ProcessorRig rig;
};

TEST_F(ReceiverGoneTest, ASimulatedInferenceEndsEarlyOnceNobodyTakesItsResult)
{
    auto processor = rig.make<KZ::CorePipelineProcessorDummy>(
        {{"ConfigVersion", 10}, {"DEVICE", json::array({{{"SimulateTime_ms", 60000.0}}})}}, 0b1);
    processor->start();
    processor->forward(kzptest::textFrame({"1"}), 0);
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (!dummyDeviceBusy()) {
        ASSERT_LT(Clock::now(), limit) << "the frame never began its simulated inference";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    rig.sink->receiverLeave();
    EXPECT_TRUE(finishesInTime(*processor));
    // Cut short, not left behind: the frame let go of its device and of the
    // processor before finish returned.
    EXPECT_EQ(processor.use_count(), 1);
    EXPECT_FALSE(dummyDeviceBusy());
    const auto results = rig.sink->results();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(isErrorResult(results[0].second)) << results[0].second;
    EXPECT_THAT(results[0].second["msg"].get<std::string>(), HasSubstr("cut short"));
}

TEST_F(ReceiverGoneTest, AFrameItsDeviceDoesNotGiveBackIsLeftBehindAndLetsGoOnceItEnds)
{
    const std::string stall_file = std::string(std::getenv("HOME")) + "/kzp_stall_released";
    std::remove(stall_file.c_str());
    const json device = {{"RuntimeAgent", "KZPSYNC"},
                         {"DeviceType", "PS1"},
                         {"ExtraDeviceParams", {{"stall_until_file", stall_file}}}};
    const KZ::DeviceTypeIndex type = allocator->deviceTypeFromName("KZPSYNC", "PS1");
    ASSERT_TRUE(allocator->deviceTypeValid(type));
    std::weak_ptr<KZ::CorePipelineProcessorIf> watch;
    {
        auto processor = rig.make(allocator->deviceTypeInfoGet(type),
                                  kzptest::rawTensorModel(device, false, "/models/stalling.model"), 0b1);
        watch = processor;
        processor->start();
        processor->forward(kzptest::numberedFrame(0), 0);
        ASSERT_TRUE(eventAwait("forward stalled"));

        rig.sink->receiverLeave();
        EXPECT_TRUE(finishesInTime(*processor));
        EXPECT_GT(processor.use_count(), 1) << "the stalled frame's task no longer holds the processor";
    }
    // The device gives the frame back after the owner let the processor go:
    // the frame ends on its own, and its task lets the processor go last.
    std::ofstream(stall_file) << "released\n";
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (!watch.expired() && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(watch.expired()) << "the frame left behind never ended";
    const auto results = rig.sink->results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(isErrorResult(results[0].second)) << results[0].second;
}

TEST_F(ReceiverGoneTest, AnAsynchronousFrameNobodyTakesIsAnsweredWithoutTheWholeTimeLimit)
{
    const KZ::DeviceTypeIndex type = allocator->deviceTypeFromName("KZPASYNC", "PA1");
    ASSERT_TRUE(allocator->deviceTypeValid(type));
    // No device timeout: finish would wait 100 s for the held frame.
    const json device = {{"RuntimeAgent", "KZPASYNC"}, {"DeviceType", "PA1"}, {"ExtraDeviceParams", {{"hold", true}}}};
    auto processor = rig.make(allocator->deviceTypeInfoGet(type),
                              kzptest::rawTensorModel(device, false, "/models/async.model"), 0b11);
    processor->start();
    processor->forward(kzptest::numberedFrame(0), 0);
    ASSERT_TRUE(eventAwait("held frame 0"));

    rig.sink->receiverLeave();
    EXPECT_TRUE(finishesInTime(*processor));
    const auto results = rig.sink->results();
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(isErrorResult(results[0].second)) << results[0].second;
    EXPECT_THAT(results[0].second["msg"].get<std::string>(), HasSubstr("No inference result for frame 0"));
}

}  // namespace
