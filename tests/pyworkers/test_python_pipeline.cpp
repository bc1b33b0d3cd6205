// Python post-processing inside a synchronous pipeline processor (the test
// plug-in's KZPSYNC/PS1 devices): a frame whose script fails gets an error
// result, and the frames after it are served.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Core/kz_core_system.h"
#include "Core/kz_resource_allocator.h"
#include "tests/processors/processor_test_support.h"
#include "tests/pyworkers/pyworkers_test_support.h"

namespace {

using kzptest::json;
using ::testing::HasSubstr;

TEST(PythonPipeline, FailedScriptGivesAnErrorResultAndLaterFramesAreServed)
{
    const std::shared_ptr<KZ::CoreSystem> core = KZ::CoreSystem::instance();
    KZ::CoreResourceAllocator* allocator = core->resourceAllocator();
    const KZ::DeviceTypeIndex type = allocator->deviceTypeFromName("KZPSYNC", "PS1");
    ASSERT_TRUE(allocator->deviceTypeValid(type));

    json document = kzptest::rawTensorModel(
        {{"RuntimeAgent", "KZPSYNC"}, {"DeviceType", "PS1"}, {"DeviceTimeout_ms", 20000.0}}, false,
        "/models/sync.model");
    document["POST_PROCESS"][0]["PythonFile"] = pwtest::fixtureScript("frame_text.py");

    kzptest::ProcessorRig rig;
    auto processor = rig.make(allocator->deviceTypeInfoGet(type), document, 0b1);
    processor->start();
    for (int frame_number = 0; frame_number < 4; ++frame_number) {
        processor->forward(kzptest::numberedFrame(frame_number), frame_number);
    }
    processor->finish();

    const auto results = rig.sink->results();
    ASSERT_EQ(results.size(), 4u);
    for (const auto& [frame_number, result] : results) {
        if (frame_number == 1) {
            EXPECT_EQ(result.value("success", true), false) << result;
            EXPECT_THAT(result.value("msg", ""), HasSubstr("RuntimeError: script refuses frame001"));
        } else {
            EXPECT_EQ(result.value("text", ""), "frame00" + std::to_string(frame_number)) << result;
        }
    }
}

}  // namespace
