// The core module's trace groups: registered once, in their fixed order, each
// at the level the trace configuration gives it.
//
// This area is its own executable so that no other test registers groups or
// reads the trace configuration before these tests do.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Core/kz_module_registrations.h"
#include "Core/kz_pipeline_processor_helpers.h"
#include "Core/kz_runtime_agent_if.h"
#include "Utilities/kz_trace.h"

namespace {

const std::vector<std::string> expected_order = {
    "AIServer",
    "CoreTaskServerAsio",
    "CoreTaskServerHttp",
    "CoreServerStatusReporter",
    "CoreModelZoo",
    "LegacyTrace",
    "CoreAgentCache",
    "CoreRuntime",
    "CoreRuntimePlugins",
    "CoreDataStreamSocket",
    "CoreDataStreamFile",
    "CoreDataStreamOrdered",
    "CoreResourceAllocator",
    "CorePipelineProcessorSync",
    "CorePipelineProcessorAsync",
    "CorePipelineProcessorDummy",
    "CoreProcessorHelper",
    "CoreTaskRunner",
    "SegmentationPostprocessYoloV8",
    "BasePreprocess",
    "TensorPreprocess",
    "AudioPreprocess",
    "ImagePreprocess",
    "PythonPostprocess",
    "PostprocessClient",
    "DetectionPostprocess",
    "PosePostprocessYoloV8",
};

// Writes the trace configuration into this process's fresh application-data
// directory before anything has read it.
void writeTraceConfig(const std::string& text)
{
    const std::filesystem::path path = KZTrace::TraceGroupsRegistry::configPath();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

}  // namespace

TEST(ModuleRegistrations, GroupsInFixedOrderAtConfiguredLevels)
{
    KZTrace::TracingFacility* const facility = manageTracingFacility(nullptr).first;
    ASSERT_EQ(facility->groups().groupCount(), 0u) << "nothing registered groups before this test";
    writeTraceConfig(
        "CoreRuntime = full\n"
        "coreruntime = basic\n"
        "coretaskrunner=detailed\n"
        "PosePostprocessYoloV8 = Basic\n"
        "AIServer = none\n");

    KZ::moduleRegistrationsEnsure();
    KZ::moduleRegistrationsEnsure();  // a second call registers nothing more

    const auto groups = facility->groups().groups();
    ASSERT_EQ(groups.size(), expected_order.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].name, expected_order[i]) << "registry slot " << i;
    }

    EXPECT_EQ(__kz_trace_CoreRuntime.load(), KZTrace::lvlFull) << "the first matching line wins";
    EXPECT_EQ(__kz_trace_CoreTaskRunner.load(), KZTrace::lvlDetailed);
    EXPECT_EQ(__kz_trace_PosePostprocessYoloV8.load(), KZTrace::lvlBasic);
    EXPECT_EQ(__kz_trace_AIServer.load(), KZTrace::lvlNone);
    EXPECT_EQ(__kz_trace_CoreAgentCache.load(), KZTrace::lvlNone) << "a group the file does not name";
    EXPECT_EQ(groups[7].level, &__kz_trace_CoreRuntime) << "the registry refers to the module's own variable";
}

TEST(ModuleRegistrations, ConcurrentFirstCallsRegisterOnce)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] { KZ::moduleRegistrationsEnsure(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(manageTracingFacility(nullptr).first->groups().groupCount(), expected_order.size());
}

TEST(ModuleConstants, ProcessorsAndAgentsShareTheInferenceDurationKey)
{
    EXPECT_EQ(std::string(KZ::CoreProcessorHelper::TAG_INFERENCE_DURATION), KZ::RuntimeAgentIf::TAG_INFERENCE_DURATION);
}
