// The factory picks the processor kind from the device type's traits alone.

#include <ostream>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Core/kz_pipeline_processor_async.h"
#include "Core/kz_pipeline_processor_dummy.h"
#include "Core/kz_pipeline_processor_factory.h"
#include "Core/kz_pipeline_processor_sync.h"
#include "Core/kz_core_system.h"
#include "Core/kz_resource_allocator.h"
#include "Utilities/kz_exception.h"
#include "Utilities/kz_micro_thread_pool.h"
#include "Utilities/kz_model_parameters.h"

namespace {

// Checks which kind of processor the factory returns along three paths: from hand-made trait bits,
// from device types registered with a resource allocator, and from a model document plus
// collaborators. Each path ends in kindOf, which turns the returned pointer into a Kind that can
// be compared. The last two paths look the type up by agent and device name, so they need DUMMY,
// KZPSYNC/PS1 and KZPASYNC/PA1 to be registered. The first and third also check which fields the
// new processor holds.
enum class Kind { Sync, Async, Dummy };

// Tries the dynamic casts in turn. Sync is what remains, so a null pointer or a fourth kind also
// returns Sync, but the expectation then marks the test as failed.
Kind kindOf(const std::shared_ptr<KZ::CorePipelineProcessorIf>& processor)
{
    if (std::dynamic_pointer_cast<KZ::CorePipelineProcessorDummy>(processor)) {
        return Kind::Dummy;
    }
    if (std::dynamic_pointer_cast<KZ::CorePipelineProcessorAsync>(processor)) {
        return Kind::Async;
    }
    EXPECT_TRUE(std::dynamic_pointer_cast<KZ::CorePipelineProcessorSync>(processor));
    return Kind::Sync;
}

struct TraitsCase {
    uint64_t traits;
    Kind kind;
};

// Test names show the case, not the bytes of the struct.
void PrintTo(const TraitsCase& value, std::ostream* os)
{
    *os << "traits 0x" << std::hex << value.traits << std::dec;
}

class FactoryTraitsTest : public ::testing::TestWithParam<TraitsCase> {};

TEST_P(FactoryTraitsTest, KindFollowsTheTraits)
{
    KZ::RuntimeDeviceType type;
    type.m_runtime_agent = "ANY";
    type.m_device_name = "ANY";
    type.m_device_count = 1;
    type.m_traits = KZ::RuntimeDeviceType::Traits(GetParam().traits);

    const auto processor = KZ::CorePipelineProcessorFactory::createProcessor(type);
    // A fatal check, because the lines below dereference the pointer.
    ASSERT_TRUE(processor);
    EXPECT_EQ(kindOf(processor), GetParam().kind);
    // Made without collaborators: the shared fields are empty.
    EXPECT_EQ(processor->jobIdGet(), 0);
    EXPECT_EQ(processor->deviceMaskGet(), 0u);
    EXPECT_FALSE(processor->dataStreamGet());
    EXPECT_FALSE(processor->workerPoolGet());
    EXPECT_EQ(processor->modelParams().documentGet(), KZ::json::object());
}

// The rows separate the bits that decide. 0x8000 gives Dummy with or without 4, so it outranks 4.
// Without it, 4 alone gives Async and 7 does too, while 3 stays Sync, so bits 0 and 1 do not
// matter. 0x7ff8 sets bits 3 to 14 and is still Sync.
INSTANTIATE_TEST_SUITE_P(Traits, FactoryTraitsTest,
                         ::testing::Values(TraitsCase{0x8004, Kind::Dummy}, TraitsCase{0x8000, Kind::Dummy},
                                           TraitsCase{7, Kind::Async}, TraitsCase{4, Kind::Async},
                                           TraitsCase{0, Kind::Sync}, TraitsCase{3, Kind::Sync},
                                           TraitsCase{0x7ff8, Kind::Sync}),
                         [](const ::testing::TestParamInfo<TraitsCase>& info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores, so the value is printed as plain hex: 0x8004 becomes
                             // Traits0x8004. A 64-bit value takes at most 16 digits and a
                             // terminator, which fits the 20 characters.
                             return "Traits0x" + [](uint64_t value) {
                                 char text[20];
                                 std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
                                 return std::string(text);
                             }(info.param.traits);
                         });

TEST(ProcessorFactory, DeviceTypesOfTheHostGetTheirKinds)
{
    // The built-in DUMMY type and the two types of the test plug-in.
    KZ::CoreResourceAllocator allocator;
    const auto kindFor = [&](const char* agent, const char* device) {
        const KZ::DeviceTypeIndex index = allocator.deviceTypeFromName(agent, device);
        EXPECT_TRUE(allocator.deviceTypeValid(index)) << agent << "/" << device;
        return kindOf(KZ::CorePipelineProcessorFactory::createProcessor(allocator.deviceTypeInfoGet(index)));
    };
    EXPECT_EQ(kindFor("DUMMY", "DUMMY"), Kind::Dummy);
    EXPECT_EQ(kindFor("KZPSYNC", "PS1"), Kind::Sync);
    EXPECT_EQ(kindFor("KZPASYNC", "PA1"), Kind::Async);
}

TEST(ProcessorFactory, DocumentNamesTheDeviceType)
{
    const auto core = KZ::CoreSystem::instance();
    const auto model = [](const char* agent, const char* device) {
        return KZ::ModelParams<KZ::ModelParamsWriteAccess>(
            KZ::json{{"DEVICE", KZ::json::array({{{"RuntimeAgent", agent}, {"DeviceType", device}}})},
                     {"MODEL_PARAMETERS", KZ::json::array({{{"ModelPath", "/models/m.model"}}})}});
    };
    KZ::CorePipelineProcessorCollaborators handed;
    handed.job_id = 42;
    handed.device_mask = 0b101;
    handed.worker_pool = std::make_shared<KZ::MicroThreadPool>(1);
    // The aliasing constructor shares ownership of the core but points at its allocator. The
    // handed pointer thus keeps the core alive and never deletes the allocator itself; the agent
    // cache below works the same way.
    handed.allocator = std::shared_ptr<KZ::CoreResourceAllocator>(core, core->resourceAllocator());
    handed.agent_cache = std::shared_ptr<KZ::CoreAgentCache>(core, core->agentCache());
    // Captures handed by reference, so a later change to it, such as the allocator reset at the
    // end, reaches the next call.
    const auto made = [&](const char* agent, const char* device) {
        return KZ::CorePipelineProcessorFactory::createProcessor(model(agent, device), handed);
    };
    EXPECT_EQ(kindOf(made("DUMMY", "DUMMY")), Kind::Dummy);
    EXPECT_EQ(kindOf(made("KZPSYNC", "PS1")), Kind::Sync);
    EXPECT_EQ(kindOf(made("KZPASYNC", "PA1")), Kind::Async);
    // An unknown agent raises KZException, while a missing allocator further down raises
    // std::logic_error.
    EXPECT_THROW(made("NOSUCH", "X1"), KZException);

    // The processor holds what it was handed.
    const auto processor = made("KZPSYNC", "PS1");
    EXPECT_EQ(processor->jobIdGet(), 42);
    EXPECT_EQ(processor->deviceMaskGet(), 0b101u);
    EXPECT_EQ(processor->workerPoolGet(), handed.worker_pool);
    handed.worker_pool->stop();

    // Without an allocator the type cannot be looked up.
    handed.allocator.reset();
    EXPECT_THROW(made("DUMMY", "DUMMY"), std::logic_error);
}

}  // namespace
