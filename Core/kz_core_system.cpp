#include "Core/kz_core_system.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Core/kz_agent_cache.h"
#include "Core/kz_module_registrations.h"
#include "Core/kz_resource_allocator.h"
#include "Core/kz_server_status_reporter.h"
#include "Core/kz_server_zoo.h"
#include "Core/kz_task_runner.h"
#include "Utilities/kz_shared_object.h"

namespace KZ {

std::shared_ptr<CoreSystem> CoreSystem::instance()
{
    moduleRegistrationsEnsure();
    // Made on first use and never destroyed (a server or engine thread may
    // still ask for the core system while the process exits); it holds only
    // a weak reference, so it never keeps a core system alive by itself.
    static SharedObject<CoreSystem>* const holder = new SharedObject<CoreSystem>();
    return holder->get([] { return std::make_shared<CoreSystem>(); },
                      [](const CoreSystem& alive) { return alive.ownedByThisProcess(); });
}

CoreSystem::CoreSystem() : CoreSystem(std::function<void(Step)>()) {}

CoreSystem::CoreSystem(const std::function<void(Step)>& after_step) : m_owner_pid(static_cast<int>(::getpid()))
{
    const auto stepDone = [&after_step](Step step) {
        if (after_step) {
            after_step(step);
        }
    };
    // Should a step throw, the members made before it are destroyed in
    // reverse order on the way out, exactly as in a normal teardown.
    m_resource_allocator = std::make_unique<CoreResourceAllocator>(RuntimeDeviceType::Traits());
    stepDone(Step::ResourceAllocator);
    m_agent_cache = std::make_unique<CoreAgentCache>(m_resource_allocator.get(), 0);
    stepDone(Step::AgentCache);
    m_zoo_keeper = std::make_unique<ModelZooKeeper>();
    stepDone(Step::ZooKeeper);
    // The reporter takes the system information from this object: a ping
    // during teardown must never build another core system.
    m_status_reporter = std::make_unique<CoreServerStatusReporter>([this] { return systemInfo(); });
    stepDone(Step::StatusReporter);
    m_task_runner = std::make_unique<CoreTaskRunner>();
    stepDone(Step::TaskRunner);
}

CoreSystem::~CoreSystem()
{
    if (!ownedByThisProcess()) {
        // Inherited by a forked child: the workers, the planner, the device
        // keepers and the reporter run only in the parent, and the plug-ins'
        // runtimes were made there. Nothing is stopped, joined or unloaded.
        static_cast<void>(m_task_runner.release());
        static_cast<void>(m_status_reporter.release());
        static_cast<void>(m_zoo_keeper.release());
        static_cast<void>(m_agent_cache.release());
        static_cast<void>(m_resource_allocator.release());
        return;
    }
    // Workers first, so no frame task runs while the rest goes; the agents
    // of the cache go while the plug-ins that made them are still loaded.
    m_task_runner.reset();
    m_status_reporter.reset();
    m_zoo_keeper.reset();
    m_agent_cache.reset();
    m_resource_allocator.reset();
}

json CoreSystem::systemInfo() const
{
    return m_resource_allocator->systemInfo();
}

bool CoreSystem::ownedByThisProcess() const
{
    return m_owner_pid == static_cast<int>(::getpid());
}

}  // namespace KZ
