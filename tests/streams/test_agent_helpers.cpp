#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/kz_core_system.h"
#include "Core/kz_pipeline_processor_helpers.h"
#include "Core/kz_resource_allocator.h"
#include "Core/kz_runtime_agent_if.h"
#include "Utilities/kz_model_parameters.h"
#include "tests/streams/stream_test_helpers.h"
#include "tests/support/kz_test_support.h"

namespace {

using Helper = KZ::CoreProcessorHelper;
using KZ::json;

// A document for a type of the agent-cache fixture plug-in: MODE0 is locked
// by the host, MODE3 arbitrates its own devices.
json fixtureDocument(const std::string& model_path, double timeout_ms = 10000, const char* mode = "MODE0")
{
    return json{{"ConfigVersion", 11},
                {"DEVICE", json::array({{{"RuntimeAgent", "ACTEST"},
                                         {"DeviceType", mode},
                                         {"DeviceTimeout_ms", timeout_ms}}})},
                {"MODEL_PARAMETERS", json::array({{{"ModelPath", model_path}}})}};
}

class AgentHelpers : public ::testing::Test {
protected:
    // The model path the agent was made for, as the fixture agent reports it.
    static std::string agentModelPath(KZ::RuntimeAgentIf& agent)
    {
        json timing = json::object();
        agent.Forward(KZ::BasicTensorVector(), &timing);
        return timing["model_path"].get<std::string>();
    }

    std::shared_ptr<KZ::CoreSystem> m_core = KZ::CoreSystem::instance();
};

TEST_F(AgentHelpers, DeviceTypeOfTheDocumentInTheSystem)
{
    const json fixture = fixtureDocument("/models/a.bin");
    const KZ::DeviceTypeIndex type = Helper::deviceTypeGet(KZ::ModelParamsReadAccess(fixture));
    EXPECT_EQ(m_core->resourceAllocator()->deviceNameFromType(type),
              (std::pair<std::string, std::string>("MODE0", "ACTEST")));

    const json dummy = {{"DEVICE", json::array({{{"RuntimeAgent", "Q3V"}, {"DeviceType", "DUMMY"}}})}};
    EXPECT_TRUE(m_core->resourceAllocator()->deviceTypeValid(Helper::deviceTypeGet(KZ::ModelParamsReadAccess(dummy))));

    const json absent = {{"DEVICE", json::array({{{"RuntimeAgent", "NOPE"}, {"DeviceType", "X"}}})}};
    kztest::expectKZError([&] { Helper::deviceTypeGet(KZ::ModelParamsReadAccess(absent)); },
                          KZ::ERR_INCORRECT_PARAMETER, "Device type NOPE/X is not supported by the system");

    json refused = fixture;
    refused["DEVICE"][0]["SupportedDeviceTypes"] = "ACTEST/MODE1";
    kztest::expectKZError([&] { Helper::deviceTypeGet(KZ::ModelParamsReadAccess(refused)); },
                          KZ::ERR_INCORRECT_PARAMETER, "Device type ACTEST/MODE0 is not supported by model");
}

TEST_F(AgentHelpers, RelativeModelPathsAreJoinedToTheBasePath)
{
    const std::filesystem::path base = std::filesystem::path(std::getenv("HOME")) / "zoo";
    std::filesystem::create_directories(base);
    kztest::ScopedEnv base_path("kz_base_path", base.string());

    const struct {
        std::string model_path;
        std::string expected;
    } cases[] = {
        {"models/a.bin", (base / "models/a.bin").string()},
        {"/opt/zoo/b.bin", "/opt/zoo/b.bin"},
    };
    for (const auto& c : cases) {
        const json document = fixtureDocument(c.model_path);
        const KZ::ModelParamsReadAccess params(document);
        const auto key = Helper::keyParamsDeduce(params, 0x1);
        const auto agent = Helper::runtimeAgentAcquire(*m_core->agentCache(), 7, key, params);
        ASSERT_NE(agent, nullptr);
        EXPECT_EQ(agentModelPath(*agent), c.expected);
        EXPECT_TRUE(Helper::runtimeAgentRelease(*m_core->agentCache(), key));
    }
}

TEST_F(AgentHelpers, TimeoutRaisesWithTheModelAndTheKey)
{
    const json holder = fixtureDocument("/models/holder.bin");
    const KZ::ModelParamsReadAccess holder_params(holder);
    const auto holder_key = Helper::keyParamsDeduce(holder_params, 0x1);
    ASSERT_NE(Helper::runtimeAgentAcquire(*m_core->agentCache(), 1, holder_key, holder_params), nullptr);

    // Another model on the busy device, with no time to wait.
    const json late = fixtureDocument("/models/late.bin", 0);
    const KZ::ModelParamsReadAccess late_params(late);
    kztest::expectKZError(
        [&] {
            Helper::runtimeAgentAcquire(*m_core->agentCache(), 2, Helper::keyParamsDeduce(late_params, 0x1),
                                        late_params);
        },
                          KZ::ERR_TIMEOUT,
                          "Fail to acquire runtime agent for model '\"/models/late.bin\"' (agent type = ACTEST, "
                          "device type = MODE0, device mask = 1, timeout, ms = 0)");
    EXPECT_TRUE(Helper::runtimeAgentRelease(*m_core->agentCache(), holder_key));
}

TEST_F(AgentHelpers, ReleaseTellsWhetherTheCacheKnewTheKey)
{
    const json document = fixtureDocument("/models/never-acquired.bin", 10000, "MODE3");
    EXPECT_FALSE(Helper::runtimeAgentRelease(*m_core->agentCache(), Helper::keyParamsDeduce(KZ::ModelParamsReadAccess(document), 0x4)));
}

}  // namespace
