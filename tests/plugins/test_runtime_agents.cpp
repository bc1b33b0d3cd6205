// The runtime-agent interface's own behaviour, the core's view of a plug-in's
// agent, and the agent of the built-in dummy type.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Core/kz_resource_allocator.h"
#include "Core/kz_runtime_agent_external.h"
#include "Core/kz_runtime_agent_if.h"
#include "Utilities/kz_exception.h"
#include "Utilities/kz_model_parameters.h"
#include "plugin_test_support.h"

namespace {

using KZ::BasicTensor;
using KZ::BasicTensorVector;
using KZ::RuntimeAgentIf;

const KZ::json& modelDocument()
{
    // The braces spell {"DEVICE":[{"RuntimeAgent":"KZTSYNC","DeviceType":"S1"}]}, an array with
    // one object. The document is static, so it outlives the read-access objects made from it.
    static const KZ::json document = {{"DEVICE", {{{"RuntimeAgent", "KZTSYNC"}, {"DeviceType", "S1"}}}}};
    return document;
}

BasicTensorVector oneTensor(int32_t id, const std::string& name)
{
    BasicTensorVector tensors;
    tensors.emplace_back(id, name, BasicTensor::shape_t{1, 3}, KZ_FLT);
    // The shape 1 x 3 gives three floats, so index 2 is the last. 4.25 is exact in binary, which
    // lets a test compare it for equality.
    tensors.back().data<float>()[2] = 4.25f;
    return tensors;
}

// An agent that overrides only what it must.
class BareAgent : public RuntimeAgentIf {
public:
    void Configure(const KZ::ModelParamsReadAccess&) override {}
};

TEST(RuntimeAgentInterface, DefaultOperationsDoNothing)
{
    BareAgent agent;
    KZ::json timing = KZ::json::object();
    EXPECT_TRUE(agent.Forward(oneTensor(1, "in"), &timing).empty());
    EXPECT_TRUE(timing.empty());

    bool completed = false;
    const KZ::ModelParamsReadAccess params(modelDocument());
    agent.forwardAsync(oneTensor(1, "in"), RuntimeAgentIf::TaskInfo(), params,
                       [&](RuntimeAgentIf::TensorContainer&&, RuntimeAgentIf::TaskInfo&&) { completed = true; });
    // The default forwardAsync() drops the task without calling the completion, so a caller
    // waiting for it would get no answer from such an agent.
    EXPECT_FALSE(completed);
    EXPECT_NO_THROW(agent.onJobFinish(3));
}

TEST(RuntimeAgentInterface, TaskInfoDefaultsAndTimingKey)
{
    const RuntimeAgentIf::TaskInfo info;
    EXPECT_EQ(info.m_frame, -1);
    EXPECT_EQ(info.m_job, -1);
    EXPECT_EQ(info.m_user_data, 0u);
    EXPECT_TRUE(info.m_timing.is_null());
    EXPECT_TRUE(info.m_error.empty());
    EXPECT_EQ(RuntimeAgentIf::TAG_INFERENCE_DURATION, "CoreInferenceDuration_ms");
}

class PluginAgent : public ::testing::Test {
protected:
    PluginAgent() : m_allowed("kzt_sync") {}

    // The caller owns the agent and destroys it within the test body, so before the fixture's
    // allocator unloads the library that holds its code.
    std::unique_ptr<RuntimeAgentIf> agentMake(const std::string& path)
    {
        return m_allocator.createRuntimeAgent(m_allocator.deviceTypeFromName("KZTSYNC", "S1"), path);
    }

    // The order of these members matters: the allocator comes last, so it is built once the events
    // and the allowed value are in place, and it is destroyed first, unloading while both still
    // exist.
    kzt::FixtureEvents m_events;
    kzt::AllowedPlugins m_allowed;
    KZ::CoreResourceAllocator m_allocator;
};

TEST_F(PluginAgent, ConfigureReachesThePluginsAgent)
{
    auto agent = agentMake("/m/configure.bin");
    agent->Configure(KZ::ModelParamsReadAccess(modelDocument()));
    EXPECT_EQ(m_events.count("sync: configure /m/configure.bin"), 1u);
}

TEST_F(PluginAgent, ForwardReachesThePluginsAgent)
{
    auto agent = agentMake("/m/forward.bin");
    KZ::json timing = KZ::json::object();
    BasicTensorVector outputs = agent->Forward(oneTensor(5, "in"), &timing);
    ASSERT_EQ(outputs.size(), 1u);
    // The fixture returns its input, so the id and the third float show that tensors cross the
    // library boundary intact in both directions.
    EXPECT_EQ(outputs[0].m_id, 5);
    EXPECT_EQ(outputs[0].data<float>()[2], 4.25f);
    EXPECT_EQ(timing.at(RuntimeAgentIf::TAG_INFERENCE_DURATION), 1.5);
    // Passing null for the timing is allowed and still gives outputs.
    EXPECT_EQ(agent->Forward(oneTensor(6, "in"), nullptr).size(), 1u);
}

TEST_F(PluginAgent, ForwardAsyncCompletesWithTheSameTaskInfo)
{
    auto agent = agentMake("/m/async.bin");
    RuntimeAgentIf::TaskInfo info;
    info.m_frame = 7;
    info.m_job = 2;
    int calls = 0;
    const KZ::ModelParamsReadAccess params(modelDocument());
    agent->forwardAsync(oneTensor(9, "in"), std::move(info), params,
                        [&](RuntimeAgentIf::TensorContainer&& outputs, RuntimeAgentIf::TaskInfo&& done) {
                            ++calls;
                            ASSERT_EQ(outputs.m_tensors.size(), 1u);
                            EXPECT_EQ(outputs.m_tensors[0].m_id, 9);
                            EXPECT_EQ(done.m_frame, 7);
                            EXPECT_EQ(done.m_job, 2);
                            EXPECT_EQ(done.m_timing.at(RuntimeAgentIf::TAG_INFERENCE_DURATION), 2.5);
                            EXPECT_TRUE(done.m_error.empty());
                        });
    // Read straight after the call, because the fixture completes before forwardAsync() returns.
    // The count also catches a callback that is not called, in which case the expectations inside
    // it would not run.
    EXPECT_EQ(calls, 1);
}

TEST_F(PluginAgent, JobFinishReachesThePluginsAgent)
{
    // The temporary agent lives until the end of this statement, long enough for the call.
    agentMake("/m/job.bin")->onJobFinish(3);
    EXPECT_EQ(m_events.count("sync: job finished 3"), 1u);
}

TEST_F(PluginAgent, PluginExceptionsPassThroughUnchanged)
{
    auto agent = agentMake("/m/throw.bin");
    try {
        agent->Forward(oneTensor(1, "throw"), nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "fixture inference failed");
    }
}

TEST_F(PluginAgent, DestructionFreesThroughThePluginExactlyOnce)
{
    // reset() leaves the temporary unique_ptr empty, so its own destruction at the end of this
    // statement frees nothing more and the count stays at 1.
    agentMake("/m/once.bin").reset();
    EXPECT_EQ(m_events.count("sync: free"), 1u);
    EXPECT_EQ(m_events.count("sync: agent destroyed /m/once.bin"), 1u);
}

TEST(DummyAgent, ConfiguresWithoutEffectAndGivesNoOutputs)
{
    RuntimeAgentDummy agent("/m/dummy.bin");
    EXPECT_NO_THROW(agent.Configure(KZ::ModelParamsReadAccess(modelDocument())));
    KZ::json timing = KZ::json::object();
    EXPECT_TRUE(agent.Forward(oneTensor(1, "in"), &timing).empty());
    EXPECT_TRUE(timing.empty());
}

TEST(DummyAgent, PathFailSimulatesACreationError)
{
    try {
        // The constructor itself throws, so the allocator passes on this same error when it makes
        // a dummy agent for the path.
        RuntimeAgentDummy agent("FAIL");
        ADD_FAILURE() << "no exception";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_SIMULATED);
        EXPECT_EQ(error.type(), KZ::ERROR);
        EXPECT_NE(std::string(error.what()).find("Simulated error"), std::string::npos);
    }
}

}  // namespace
