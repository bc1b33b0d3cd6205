#pragma once
// The two agents the core makes itself: the core's view of an agent that a
// plug-in made, and the agent of the built-in dummy device type.

#include <string>

#include "Core/kz_runtime_agent_if.h"
#include "Core/kz_runtime_device_type.h"

namespace KZ {

// Forwards every operation to the plug-in's agent and hands it back to the
// plug-in on destruction, so it is destroyed by the library that made it.
class RuntimeAgentExternal : public RuntimeAgentIf {
public:
    // Raises when the plug-in returns no agent.
    RuntimeAgentExternal(const RuntimeDeviceDescriptor& type, const std::string& model_path);
    ~RuntimeAgentExternal() override;

    RuntimeAgentExternal(const RuntimeAgentExternal&) = delete;
    RuntimeAgentExternal& operator=(const RuntimeAgentExternal&) = delete;

    void Configure(const ModelParamsReadAccess& params) override;
    BasicTensorVector Forward(BasicTensorVector&& inputs, json* timing) override;
    void forwardAsync(BasicTensorVector&& inputs, TaskInfo&& info, const ModelParamsReadAccess& params,
                      Completion completion) override;
    void onJobFinish(int job) override;

private:
    FreeRuntimeAgentFn m_free_agent;
    RuntimeAgentIf* m_agent;
};

}  // namespace KZ

// Agent of the built-in dummy device type: configures and infers nothing.
class RuntimeAgentDummy : public KZ::RuntimeAgentIf {
public:
    // The path "FAIL" raises a simulated error, so tests can provoke a failure
    // of agent creation.
    explicit RuntimeAgentDummy(const std::string& model_path);

    void Configure(const KZ::ModelParamsReadAccess& params) override;
    KZ::BasicTensorVector Forward(KZ::BasicTensorVector&& inputs, KZ::json* timing) override;

private:
    std::string m_model_path;
};
