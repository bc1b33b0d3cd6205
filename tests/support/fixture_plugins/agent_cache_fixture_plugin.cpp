// Test plug-in for the agent-cache tests: one device type per busy rule of the
// cache, each with three devices, and agents that count themselves and tell
// through Forward's timing object how they were configured.
//
// Device types (runtime agent "ACTEST"): "MODE0" traits 0 (host-locked),
// "MODE1" traits 1, "MODE2" traits 2, "MODE3" traits 7 (asynchronous).
// Model paths that steer the fixture: a path ending in "create-returns-null"
// makes createRuntimeAgent answer null; one ending in "configure-fails" makes
// Configure throw; one ending in "slow-configure" makes Configure take 300 ms.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Core/kz_runtime_agent_if.h"
#include "Core/kz_runtime_device_type.h"
#include "Utilities/kz_model_parameters.h"

#include "runtime_plugins/include/kz_plugin_entry_points.h"

namespace {

std::atomic<int> g_live_agents{0};

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class FixtureAgent : public KZ::RuntimeAgentIf {
public:
    explicit FixtureAgent(std::string model_path) : m_model_path(std::move(model_path)) { ++g_live_agents; }
    ~FixtureAgent() override { --g_live_agents; }

    void Configure(const KZ::ModelParamsReadAccess& params) override
    {
        if (endsWith(m_model_path, "configure-fails")) {
            throw std::runtime_error("Fixture agent refuses to configure");
        }
        if (endsWith(m_model_path, "slow-configure")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        ++m_configure_count;
        m_configured_mask = params.DeviceMask_exist(0) ? KZ::json(params.DeviceMask_get(0)) : KZ::json(nullptr);
    }

    // Reports the agent's state instead of running a model.
    KZ::BasicTensorVector Forward(KZ::BasicTensorVector&& /*inputs*/, KZ::json* timing) override
    {
        if (timing != nullptr) {
            (*timing)["configure_count"] = m_configure_count.load();
            (*timing)["device_mask"] = m_configured_mask;
            (*timing)["model_path"] = m_model_path;
            (*timing)["live_agents"] = g_live_agents.load();
        }
        return {};
    }

private:
    const std::string m_model_path;
    std::atomic<int> m_configure_count{0};
    KZ::json m_configured_mask;
};

struct FixtureType {
    const char* device_name;
    uint64_t traits;
};

constexpr FixtureType g_types[] = {{"MODE0", 0}, {"MODE1", 1}, {"MODE2", 2}, {"MODE3", 7}};
constexpr size_t g_type_count = sizeof g_types / sizeof g_types[0];

}  // namespace

KZ_PLUGIN_ENTRY_POINT KZ::RuntimeAgentIf* createRuntimeAgent(const char* model_path)
{
    if (endsWith(model_path, "create-returns-null")) {
        return nullptr;
    }
    return new FixtureAgent(model_path);
}

KZ_PLUGIN_ENTRY_POINT void freeRuntimeAgent(KZ::RuntimeAgentIf* agent)
{
    delete agent;
}

KZ_PLUGIN_ENTRY_POINT int getNumberOfSupportedDeviceTypes()
{
    return static_cast<int>(g_type_count);
}

KZ_PLUGIN_ENTRY_POINT size_t getSupportedDeviceTypes(KZ::RuntimeDeviceType* types, size_t capacity)
{
    size_t filled = 0;
    for (; filled < capacity && filled < g_type_count; ++filled) {
        KZ::RuntimeDeviceType type;
        type.m_runtime_agent = "ACTEST";
        type.m_device_name = g_types[filled].device_name;
        type.m_device_count = 3;
        type.m_traits = KZ::RuntimeDeviceType::Traits(g_types[filled].traits);
        types[filled] = type;
    }
    return filled;
}

KZ_PLUGIN_ENTRY_POINT char* getDeviceStatus(const char* /*device_name*/)
{
    return ::strdup("[]");
}

KZ_PLUGIN_ENTRY_POINT void freeDeviceStatus(void* text)
{
    std::free(text);
}
