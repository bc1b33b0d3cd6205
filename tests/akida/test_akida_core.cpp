// The Akida plug-in driven by the core: its device types are locked by the
// core across processes, frames come back in order through the in-process
// runtime, and busy or lost devices fail only their own frames.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Core/kz_core_runtime.h"
#include "Core/kz_core_system.h"
#include "Core/kz_resource_allocator.h"
#include "tests/akida/akida_test_support.h"
#include "tests/processors/processor_test_support.h"
#include "tests/runtime/runtime_test_support.h"
#include "tests/support/kz_device_holder.h"

namespace {

using kzakida::json;

// Only the Akida plug-in is loaded by the cores of these tests.
class AkidaOnlyEnvironment : public ::testing::Environment {
public:
    // gtest runs this before the first test, and so before a fixture asks for the core. The final
    // 1 replaces a value inherited from the shell.
    void SetUp() override { ::setenv("KZ_PLUGINS_ALLOWED", "akida_plugin", 1); }
};
::testing::Environment* const akida_only = ::testing::AddGlobalTestEnvironment(new AkidaOnlyEnvironment);

// One byte for each element of the 4 x 4 x 3 model input.
constexpr size_t frame_bytes = 4 * 4 * 3;

// A frame of raw bytes, element i being (i * 7 + seed) mod 256.
KZ::BasicTensorVector frameOf(int seed)
{
    // With seed 1 the bytes begin 1, 8, 15; element 36 is 253 and element 37 wraps from 260 to 4.
    // Different seeds below 256 give different frames, which lets a result be matched to its
    // frame.
    std::string bytes(frame_bytes, '\0');
    for (size_t i = 0; i < frame_bytes; ++i) {
        bytes[i] = static_cast<char>((i * 7 + size_t(seed)) % 256);
    }
    return kzptest::textFrame({bytes});
}

// The same formula as in frameOf, and the two must change together. The values stay 0 to 255 here,
// while a char above 127 could turn negative.
std::vector<int64_t> valuesOf(int seed)
{
    std::vector<int64_t> values;
    for (size_t i = 0; i < frame_bytes; ++i) {
        values.push_back(int64_t((i * 7 + size_t(seed)) % 256));
    }
    return values;
}

// The float output of the frame made with seed, as the result carries it.
bool outputMatches(const json& result, int seed)
{
    // Error results are objects, so they end here as a plain mismatch instead of throwing further
    // down.
    if (!result.is_array() || result.size() != 1) {
        return false;
    }
    const json& tensor = result[0];
    if (tensor.at("name") != "output_0" || tensor.at("type") != "KZ_FLT") {
        return false;
    }
    const std::vector<uint8_t>& data = tensor.at("data").get_binary();
    if (data.size() != 10 * sizeof(float)) {
        return false;
    }
    for (size_t j = 0; j < 10; ++j) {
        float value;
        // The bytes are copied out because a byte vector does not promise the alignment of a
        // float.
        std::memcpy(&value, data.data() + j * sizeof(float), sizeof value);
        if (value != kzakida::standinValue(valuesOf(seed), 0, j, "float32")) {
            return false;
        }
    }
    return true;
}

// A missing "success" counts as true, so only an explicit false makes an error. The object test
// comes first because value() throws on an array, which is what a good result is.
bool isErrorResult(const json& result)
{
    return result.is_object() && result.value("success", true) == false;
}

// Sets the device scenario first and only then fetches the core, whose allocator turns the type
// name into the index used by the tests. Jobs are described by document(), where the mask chooses
// the devices.
class AkidaThroughCore : public ::testing::Test {
protected:
    AkidaThroughCore()
    {
        kzakida::scenarioSet(kzakida::threeDevices());
        core = KZ::CoreSystem::instance();
        allocator = core->resourceAllocator();
        nsoc = allocator->deviceTypeFromName("AKIDA", "NSOC_V2");
    }

    json document(uint64_t mask) const
    {
        json doc = kzptest::rawTensorModel({{"RuntimeAgent", "AKIDA"}, {"DeviceType", "NSOC_V2"}}, false, model.path());
        // The leading 1 is a batch dimension that the agent skips; the frame is still 48 bytes.
        doc["PRE_PROCESS"][0]["InputShape"] = {1, 4, 4, 3};
        doc["DEVICE"][0]["DeviceMask"] = mask;
        return doc;
    }

    // Declared before the core and therefore destroyed after the fixture has let go of it, so the
    // model file outlasts the fixture's use of the core.
    const kzakida::ModelFile model{kzakida::model({4, 4, 3})};
    std::shared_ptr<KZ::CoreSystem> core;
    // A plain pointer obtained from the core, used only while the fixture holds the core.
    KZ::CoreResourceAllocator* allocator = nullptr;
    KZ::DeviceTypeIndex nsoc;
};

TEST_F(AkidaThroughCore, DeviceTypesAreReportedWithoutTraits)
{
    ASSERT_TRUE(allocator->deviceTypeValid(nsoc));
    const KZ::RuntimeDeviceType& type = allocator->deviceTypeInfoGet(nsoc);
    EXPECT_EQ(type.m_device_count, 2);
    EXPECT_EQ(type.m_traits.to_ullong(), 0u);
    const KZ::DeviceTypeIndex akd = allocator->deviceTypeFromName("AKIDA", "AKD1500_V1");
    ASSERT_TRUE(allocator->deviceTypeValid(akd));
    EXPECT_EQ(allocator->deviceTypeInfoGet(akd).m_device_count, 1);
}

TEST_F(AkidaThroughCore, FramesComeBackInOrderFromBothDevices)
{
    // The log stands outside the block so that it outlives the runtime that writes to it through
    // the callback.
    kzrt::ResultLog log;
    {
        KZ::CoreRuntimeAsync runtime(document(0b11).dump(), log.callback(), 4, 5000, false);
        for (int seed = 0; seed < 30; ++seed) {
            KZ::BasicTensorVector frame = frameOf(seed);
            ASSERT_TRUE(runtime.predict(frame, "frame " + std::to_string(seed)));
        }
        runtime.wait();
    }
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 30u);
    // The log is compared by position: entry i must belong to frame i even though two devices work
    // at the same time.
    for (int seed = 0; seed < 30; ++seed) {
        EXPECT_EQ(entries[size_t(seed)].info, "frame " + std::to_string(seed));
        EXPECT_TRUE(outputMatches(entries[size_t(seed)].result, seed)) << entries[size_t(seed)].result.dump();
    }
    // Each device was programmed once for the job and ran its share.
    EXPECT_EQ(kz_standin_akida_program_count(0), 1);
    EXPECT_EQ(kz_standin_akida_program_count(1), 1);
    // How the frames are divided is left open; only the sum is fixed, and that neither device
    // stayed idle.
    EXPECT_EQ(kz_standin_akida_inference_count(0) + kz_standin_akida_inference_count(1), 30);
    EXPECT_GT(kz_standin_akida_inference_count(0), 0);
    EXPECT_GT(kz_standin_akida_inference_count(1), 0);
}

TEST_F(AkidaThroughCore, DeviceHeldByAnotherProcessFailsItsJobWhileTheOtherDeviceRuns)
{
    // The other process holds the first NSOC_V2 device, the one that mask 0b01 selects. It has to
    // be ready before the runtimes start, or the held job could get the lock first.
    kztest::DeviceHolder holder((*allocator->deviceVectorGet(nsoc))[0]);
    ASSERT_TRUE(holder.ready());

    kzrt::ResultLog on_held;
    kzrt::ResultLog on_free;
    {
        // The 200 is the time-out that comes back in the expected message, "during 200 ms". The
        // job on the free device gets 5000, so that it does not fail on a slow machine.
        KZ::CoreRuntimeAsync held(document(0b01).dump(), on_held.callback(), 2, 200, false);
        KZ::CoreRuntimeAsync free(document(0b10).dump(), on_free.callback(), 2, 5000, false);
        KZ::BasicTensorVector first = frameOf(1);
        KZ::BasicTensorVector second = frameOf(2);
        ASSERT_TRUE(held.predict(first, "held"));
        ASSERT_TRUE(free.predict(second, "free"));
        // The held job's own wait is bounded by its short time-out, which a
        // busy machine can outlast on top of the lock's 200 ms; the results
        // are awaited here instead and the runtimes' ends finish their jobs.
        ASSERT_TRUE(on_held.waitFor(1));
        ASSERT_TRUE(on_free.waitFor(1));
    }
    const auto held_entries = on_held.entries();
    ASSERT_EQ(held_entries.size(), 1u);
    const json& failed = held_entries[0].result;
    ASSERT_TRUE(isErrorResult(failed)) << failed.dump();
    EXPECT_NE(failed.value("msg", "").find("Fail to lock device type NSOC_V2, group 0x1 during 200 ms"),
              std::string::npos)
        << failed.dump();
    // The job failed while waiting for the lock, so its frame never got as far as the device.
    EXPECT_EQ(kz_standin_akida_inference_count(0), 0);

    const auto free_entries = on_free.entries();
    ASSERT_EQ(free_entries.size(), 1u);
    EXPECT_TRUE(outputMatches(free_entries[0].result, 2)) << free_entries[0].result.dump();
}

TEST_F(AkidaThroughCore, BusyAndLostDevicesFailOnlyTheFramesTheyTouch)
{
    kzakida::deviceSet(0, {{"busy", true}});
    kzakida::deviceSet(1, {{"fail_from_inference", 3}});
    kzptest::ProcessorRig rig(1);  // one worker: frames run in the order given
    auto processor = rig.make(allocator->deviceTypeInfoGet(nsoc), document(0b11), 0b11);
    processor->start();
    for (int frame_number = 0; frame_number < 10; ++frame_number) {
        processor->forward(frameOf(frame_number), frame_number);
    }
    // Finishing comes before the results are read, so that all ten frames have been handled.
    processor->finish();

    const auto results = rig.sink->results();
    ASSERT_EQ(results.size(), 10u);
    // Failed frames deliver a result as well, so no number is missing and the order holds.
    EXPECT_EQ(rig.sink->frameNumbers(), kzptest::framesUpTo(10));
    // Frames take the devices in turn: even ones device 0 (busy), odd ones
    // device 1, whose inferences from number 3 on fail (frames 7 and 9).
    for (const auto& [frame_number, result] : results) {
        // Stays empty for frames that should succeed. Device 1 gets frames 1, 3, 5, 7, 9 as its
        // inferences 0 to 4, so number 3 is frame 7; frames 1, 3 and 5 give proper outputs.
        std::string expected;
        if (frame_number % 2 == 0) {
            expected = "Akida device 0 is busy";
        } else if (frame_number >= 7) {
            expected = "Akida device 1 was lost";
        }
        if (expected.empty()) {
            EXPECT_TRUE(outputMatches(result, frame_number)) << frame_number << ": " << result.dump();
        } else {
            ASSERT_TRUE(isErrorResult(result)) << frame_number << ": " << result.dump();
            EXPECT_NE(result.value("msg", "").find(expected), std::string::npos) << result.dump();
        }
    }
}

TEST_F(AkidaThroughCore, DeviceThatCannotBeOpenedGivesErrorResults)
{
    // Device 1 is the one that mask 0b10 selects, so the job has no other device to turn to.
    kzakida::deviceSet(1, {{"create_fails", true}});
    kzrt::ResultLog log;
    {
        KZ::CoreRuntimeAsync runtime(document(0b10).dump(), log.callback(), 2, 5000, false);
        KZ::BasicTensorVector frame = frameOf(0);
        // The submission itself succeeds; the failure to open the device arrives later, as the
        // frame's result through the callback.
        ASSERT_TRUE(runtime.predict(frame, "only"));
        runtime.wait();
    }
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    const json& result = entries[0].result;
    ASSERT_TRUE(isErrorResult(result)) << result.dump();
    EXPECT_NE(result.value("msg", "").find("Akida Runtime Agent: Configure(): Failed to create HardwareDevice."),
              std::string::npos)
        << result.dump();
}

}  // namespace
