// The framework's entry points, through the fake vendor plug-in: device
// types with the framework's traits, status and control texts, the runtime's
// life from the first call to cleanupPlugin, and frames through an agent.

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Core/kz_runtime_agent_if.h"
#include "Core/kz_runtime_device_type.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/plugin_framework/framework_test_support.h"
#include "tests/support/kz_loaded_plugin.h"
#include "tests/support/kz_thread_count.h"

namespace {

namespace fs = std::filesystem;
using KZ::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using kztest::threadCount;

// Loads a plug-in with a fake vendor behind it and calls it through its entry points alone, as a
// host program would. Each test gets its own directory tree in place of the system's device files,
// set up before the library is loaded. The first call that needs the runtime creates it, agents
// hold on to it, and cleanup gives up the plug-in's own reference. The tests compare thread counts
// to see when the runtime starts and ends. Teardown has to keep its order: clean up, unload, then
// remove the tree.
class FakePluginEntryPoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        sysroot = fs::temp_directory_path() / ("kzf_sysroot_" + std::to_string(::getpid()));
        fs::create_directories(sysroot / "dev" / "sub");
        fs::create_directories(sysroot / "dev" / "kzfakeD");  // a directory: not a device
        // Only kzfake0, kzfake1 and sub/kzfake9 count as devices. The names kzfake10 and kzfak are
        // near misses that the search has to pass over.
        for (const char* node : {"dev/kzfake0", "dev/kzfake1", "dev/sub/kzfake9", "dev/kzfake10", "dev/kzfak"}) {
            std::ofstream(sysroot / node) << "";
        }
        ::setenv("KZ_PLUGIN_SYSROOT", sysroot.c_str(), 1);
        ::unsetenv("KZF_FAKE_TRAITS");
        library = std::make_unique<kztest::LoadedPlugin>("kzf_fake.kzp");
        // The pointers lead into the loaded library, so they must not be called once it has been
        // unloaded.
        count_types = library->count;
        fill_types = library->types;
        create_agent = library->create;
        free_agent = library->free;
        device_status = library->status;
        free_text = library->status_free;
        device_ctrl = library->control;
        cleanup = library->cleanup;
        ASSERT_NE(cleanup, nullptr);
    }

    void TearDown() override
    {
        // Teardown also runs when SetUp failed, and then the pointer may still be null.
        if (cleanup != nullptr) {
            cleanup();
        }
        // Comes after cleanup, because threads of the runtime execute code of the library and must
        // have ended before it is unloaded.
        library.reset();
        ::unsetenv("KZ_PLUGIN_SYSROOT");
        fs::remove_all(sysroot);
    }

    std::vector<KZ::RuntimeDeviceType> types()
    {
        std::vector<KZ::RuntimeDeviceType> listed(static_cast<size_t>(count_types()));
        // Shrinks the list to the number of entries really written, in case it is below the
        // announced count.
        listed.resize(fill_types(listed.data(), listed.size()));
        return listed;
    }

    std::string text(char* answer)
    {
        const std::string copy = answer == nullptr ? "<null>" : answer;
        free_text(answer);
        return copy;
    }

    fs::path sysroot;
    std::unique_ptr<kztest::LoadedPlugin> library;
    KZ::GetNumberOfSupportedDeviceTypesFn count_types = nullptr;
    KZ::GetSupportedDeviceTypesFn fill_types = nullptr;
    KZ::CreateRuntimeAgentFn create_agent = nullptr;
    KZ::FreeRuntimeAgentFn free_agent = nullptr;
    KZ::GetDeviceStatusFn device_status = nullptr;
    KZ::FreeDeviceStatusFn free_text = nullptr;
    KZ::DeviceCtrlFn device_ctrl = nullptr;
    KZ::CleanupPluginFn cleanup = nullptr;
};

TEST_F(FakePluginEntryPoints, TypesCarryTheFrameworkTraitsAndTheDevicesFoundUnderTheSysroot)
{
    const auto listed = types();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].m_runtime_agent, "KZFAKE");
    EXPECT_EQ(listed[0].m_device_name, "FAKE1");
    EXPECT_EQ(listed[0].m_device_count, 3) << "kzfake0, kzfake1 and sub/kzfake9";
    // 7 is 0b111, the three lowest trait bits.
    EXPECT_EQ(listed[0].m_traits.to_ullong(), 7u);
    // A type without devices is still listed, with a count of 0.
    EXPECT_EQ(listed[1].m_device_count, 0);

    // Ends the runtime, so that the next call makes a new one that sees the changed environment.
    cleanup();
    ::setenv("KZF_FAKE_TRAITS", "8", 1);
    // The 8 from the environment is added to the framework's bits: 7 + 8 = 15. The variable stays
    // set after this test, and the next SetUp removes it.
    EXPECT_EQ(types().at(0).m_traits.to_ullong(), 15u);
}

TEST_F(FakePluginEntryPoints, FillingWritesOnlyTheExistingTypes)
{
    std::vector<KZ::RuntimeDeviceType> listed(5);
    listed[2].m_device_name = "untouched";
    EXPECT_EQ(fill_types(listed.data(), listed.size()), 2u);
    EXPECT_EQ(listed[2].m_device_name, "untouched");
    // A list shorter than the number of types is filled as far as it goes, and the return value
    // says how many were written.
    EXPECT_EQ(fill_types(listed.data(), 1), 1u);
    EXPECT_EQ(fill_types(nullptr, 0), 0u);
}

TEST_F(FakePluginEntryPoints, StatusControlAndReleaseTexts)
{
    // Compared as parsed JSON, so neither spacing nor the order of keys matters.
    EXPECT_EQ(json::parse(text(device_status("FAKE1"))),
              json::parse(R"([{"@Index":0,"Vendor":"fake"},{"@Index":1,"Vendor":"fake"},{"@Index":2,"Vendor":"fake"}])"));
    // A known type without devices answers with an empty array, while an unknown name throws.
    EXPECT_EQ(text(device_status("FAKE0")), "[]");
    try {
        device_status("fake1");
        FAIL() << "a name differing in case was accepted";
    } catch (const std::exception& error) {
        EXPECT_THAT(error.what(), HasSubstr("Unrecognized device type fake1"));
    }
    EXPECT_EQ(text(device_ctrl("{}")), "null");
    EXPECT_THROW(device_ctrl("{"), std::exception);
    // Valid JSON followed by a comment is refused like the cut-off text above: the input is parsed
    // strictly.
    EXPECT_THROW(device_ctrl("[1] // comment"), std::exception);
    free_text(nullptr);
    free_agent(nullptr);
}

TEST_F(FakePluginEntryPoints, CleanupEndsTheRuntimeAndTheNextCallMakesAFreshOne)
{
    cleanup();  // before any call: nothing to do
    const size_t before = threadCount();
    // Per device: the framework's handler thread and the fake vendor's
    // completion thread.
    EXPECT_EQ(count_types(), 2);
    // Three devices with two threads each make 6. The type without devices adds none.
    EXPECT_EQ(threadCount(), before + 2 * 3);
    cleanup();
    // A repeated cleanup finds no runtime and does nothing.
    cleanup();
    EXPECT_EQ(kztest::threadCountSettledAt(before), before);  // a joined thread may be listed a moment longer
    EXPECT_EQ(count_types(), 2);
    EXPECT_EQ(threadCount(), before + 2 * 3);
}

TEST_F(FakePluginEntryPoints, FramesRunThroughAnAgentThatOutlivesCleanup)
{
    const std::string model = (sysroot / "model.json").string();
    std::ofstream(model) << R"({"offset": 5})";
    const size_t before = threadCount();
    KZ::RuntimeAgentIf* agent = create_agent(model.c_str());
    ASSERT_NE(agent, nullptr);
    // The mask 0b100 selects index 2, the last of the three devices, so one device serves all
    // frames.
    const json document = {{"DEVICE", json::array({{{"DeviceType", "FAKE1"}, {"DeviceMask", 0b100}}})}};
    agent->Configure(KZ::ModelParamsReadAccess(document));
    cleanup();  // the agent keeps the runtime

    kzftest::CompletionProbe probe;
    std::vector<std::vector<uint8_t>> outputs(3);
    // The fake vendor reacts to the content: the first frame succeeds, the second is refused at
    // its start, and the third starts but fails during inference.
    const std::vector<std::string> frames = {"abc", "KZTHROW!", "KZFAIL!!"};
    for (size_t frame = 0; frame < frames.size(); ++frame) {
        KZ::BasicTensorVector inputs(1);
        inputs[0] = KZ::BasicTensor(0, "in", {frames[frame].size()}, KZ_UINT8);
        std::memcpy(inputs[0].m_data, frames[frame].data(), frames[frame].size());
        KZ::RuntimeAgentIf::TaskInfo info;
        info.m_frame = static_cast<int32_t>(frame);
        auto report = probe.completion();
        agent->forwardAsync(std::move(inputs), std::move(info), KZ::ModelParamsReadAccess(document),
                            [&outputs, report](KZ::RuntimeAgentIf::TensorContainer&& result,
                                               KZ::RuntimeAgentIf::TaskInfo&& done) {
                                // A failed frame brings no tensors, so its entry in outputs stays
                                // empty.
                                if (!result.m_tensors.empty()) {
                                    const auto* bytes = static_cast<const uint8_t*>(result.m_tensors[0].m_data);
                                    // Each frame writes only its own element of a vector that is
                                    // never resized, so the callbacks need no lock.
                                    outputs[static_cast<size_t>(done.m_frame)].assign(
                                        bytes, bytes + result.m_tensors[0].m_linear_size);
                                }
                                // Has to be last: it moves the result away, and once the probe has
                                // counted it the test may go on to read outputs.
                                report(std::move(result), std::move(done));
                            });
    }
    ASSERT_TRUE(probe.waitFor(3));
    free_agent(agent);  // the last holder: the runtime ends here
    EXPECT_EQ(kztest::threadCountSettledAt(before), before);  // a joined thread may be listed a moment longer

    // Sorted by frame number, because the order in which the three complete is not relied on.
    std::vector<std::string> errors(3);
    for (const auto& done : probe.done()) {
        errors[static_cast<size_t>(done.frame)] = done.error;
    }
    EXPECT_EQ(errors[0], "");
    // The offset 5 from the model file is added to every byte, so abc becomes fgh.
    EXPECT_EQ(outputs[0], (std::vector<uint8_t>{'a' + 5, 'b' + 5, 'c' + 5}));
    EXPECT_EQ(errors[1], "Inference start failed: fake vendor: start refused");
    EXPECT_EQ(errors[2], "fake vendor: inference failed (frame 2)");
}

TEST_F(FakePluginEntryPoints, ACompletionMayFreeTheLastAgentAndCleanUp)
{
    const std::string model = (sysroot / "model.json").string();
    std::ofstream(model) << R"({"offset": 1})";
    const size_t before = threadCount();
    KZ::RuntimeAgentIf* agent = create_agent(model.c_str());
    const json document = {{"DEVICE", json::array({{{"DeviceType", "FAKE1"}}})}};
    agent->Configure(KZ::ModelParamsReadAccess(document));

    // On the vendor's completion thread: the runtime's last references go
    // there, and its destruction must neither run on nor wait for that thread.
    kzftest::CompletionProbe probe;
    auto report = probe.completion();
    // The frame has no inputs and still completes without an error; only the thread its completion
    // runs on matters here.
    agent->forwardAsync(KZ::BasicTensorVector(), KZ::RuntimeAgentIf::TaskInfo(), KZ::ModelParamsReadAccess(document),
                        [this, agent, report](KZ::RuntimeAgentIf::TensorContainer&& outputs,
                                              KZ::RuntimeAgentIf::TaskInfo&& info) {
                            free_agent(agent);
                            cleanup();
                            // Reported last, so the test's thread goes on only after free_agent
                            // and cleanup have both returned.
                            report(std::move(outputs), std::move(info));
                        });
    ASSERT_TRUE(probe.waitFor(1));
    EXPECT_EQ(probe.done().at(0).error, "");
    cleanup();  // here, off the plug-in's threads: joins what the completion left behind
    EXPECT_EQ(kztest::threadCountSettledAt(before), before);  // a joined thread may be listed a moment longer
}

}  // namespace
