/*
 * Gives the core one agent interface over two sources. The external agent owns a raw pointer from
 * a plug-in's factory and passes calls straight through, while the dummy ignores its inputs and
 * yields no tensors. Both reject a bad creation inside the member initialisers, so no half-made
 * agent exists.
 */
#include "Core/kz_runtime_agent_external.h"

#include <utility>

#include "Utilities/kz_error_handling.h"

namespace KZ {

namespace {

// Calls the plug-in's factory; raises when it returns nothing. The descriptor's
// factory is present whenever an external agent is made (the allocator makes
// dummy agents otherwise).
RuntimeAgentIf* pluginAgentCreate(const RuntimeDeviceDescriptor& type, const std::string& model_path)
{
    RuntimeAgentIf* agent = type.m_create_runtime_agent(model_path.c_str());
    if (agent == nullptr) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                     "Fail to create runtime agent for device " + type.m_runtime_agent + "/" + type.m_device_name);
    }
    return agent;
}

}  // namespace

// If creation raises, the destructor never runs, so the plug-in's free function is not called with
// null.
RuntimeAgentExternal::RuntimeAgentExternal(const RuntimeDeviceDescriptor& type, const std::string& model_path)
    : m_free_agent(type.m_free_runtime_agent), m_agent(pluginAgentCreate(type, model_path))
{
}

RuntimeAgentExternal::~RuntimeAgentExternal()
{
    m_free_agent(m_agent);
}

void RuntimeAgentExternal::Configure(const ModelParamsReadAccess& params)
{
    m_agent->Configure(params);
}

BasicTensorVector RuntimeAgentExternal::Forward(BasicTensorVector&& inputs, json* timing)
{
    return m_agent->Forward(std::move(inputs), timing);
}

void RuntimeAgentExternal::forwardAsync(BasicTensorVector&& inputs, TaskInfo&& info,
                                        const ModelParamsReadAccess& params, Completion completion)
{
    // Inputs, info and completion are handed over for good, but params goes on as a reference to
    // the caller's object.
    m_agent->forwardAsync(std::move(inputs), std::move(info), params, std::move(completion));
}

void RuntimeAgentExternal::onJobFinish(int job)
{
    m_agent->onJobFinish(job);
}

}  // namespace KZ

namespace {

// Returns its argument so that it can run inside the initialiser, before the path is copied into
// the member. The match is exact: "FAIL" raises, "fail" or "FAIL.bin" passes.
const std::string& dummyModelPathCheck(const std::string& model_path)
{
    if (model_path == "FAIL") {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_SIMULATED, "Simulated error");
    }
    return model_path;
}

}  // namespace

RuntimeAgentDummy::RuntimeAgentDummy(const std::string& model_path) : m_model_path(dummyModelPathCheck(model_path))
{
}

void RuntimeAgentDummy::Configure(const KZ::ModelParamsReadAccess& params)
{
    (void)params;
}

KZ::BasicTensorVector RuntimeAgentDummy::Forward(KZ::BasicTensorVector&& inputs, KZ::json* timing)
{
    (void)inputs;
    (void)timing;
    // An empty vector is the normal result here, not a sign of failure.
    return KZ::BasicTensorVector();
}
