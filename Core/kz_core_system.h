#pragma once
// The process-wide root of the core runtime. It owns what every inference
// path shares: the resource allocator (device types, plug-ins, device locks),
// the runtime-agent cache, the model-zoo keeper, the server status reporter
// and the task runner with its worker pool. It lives exactly as long as
// somebody holds it: instance() hands out shared ownership and remembers the
// object only weakly, so the next instance() after the last holder has let go
// builds a fresh one (plug-ins reloaded, threads restarted).
//
// A process forked from the one that built it inherits the object but none
// of its threads: there the object is left untouched, also when its last
// holder lets go, and instance() builds the child a core system of its own.

#include <functional>
#include <memory>

#include "Utilities/kz_json_helpers.h"

namespace KZ {

class CoreResourceAllocator;
class CoreAgentCache;
class ModelZooKeeper;
class CoreServerStatusReporter;
class CoreTaskRunner;

class CoreSystem {
public:
    // Construction steps, in order; see the constructor taking a probe.
    enum class Step { ResourceAllocator, AgentCache, ZooKeeper, StatusReporter, TaskRunner };

    // The current core system, built when there is none. Concurrent first
    // callers get the same object. Errors of the construction reach the caller
    // and nothing of the failed attempt is remembered, so the next call tries
    // again.
    static std::shared_ptr<CoreSystem> instance();

    // Builds every member in order. When a step fails, the members built so
    // far are released (threads stopped, plug-ins unloaded) before the error
    // leaves the constructor.
    CoreSystem();
    // As above, calling after_step once each step has succeeded; an exception
    // from it fails the construction at that point. Lets tests break the
    // construction part-way.
    explicit CoreSystem(const std::function<void(Step)>& after_step);
    // Releases the members in reverse order: task runner, status reporter,
    // zoo keeper, agent cache, resource allocator. In a forked child the
    // members are abandoned instead: stopping them would wait for threads
    // that exist only in the parent.
    ~CoreSystem();

    CoreSystem(const CoreSystem&) = delete;
    CoreSystem& operator=(const CoreSystem&) = delete;

    CoreResourceAllocator* resourceAllocator() const { return m_resource_allocator.get(); }
    CoreAgentCache* agentCache() const { return m_agent_cache.get(); }
    ModelZooKeeper* zooKeeper() const { return m_zoo_keeper.get(); }
    CoreServerStatusReporter* statusReporter() const { return m_status_reporter.get(); }
    CoreTaskRunner* taskRunner() const { return m_task_runner.get(); }

    // The resource allocator's system information, unchanged.
    json systemInfo() const;

    // False in a process forked from the one that built this object.
    bool ownedByThisProcess() const;

private:
    const int m_owner_pid;
    // Declaration order is construction order; the reverse is destruction
    // order, which also holds for a construction that fails part-way.
    std::unique_ptr<CoreResourceAllocator> m_resource_allocator;
    std::unique_ptr<CoreAgentCache> m_agent_cache;
    std::unique_ptr<ModelZooKeeper> m_zoo_keeper;
    std::unique_ptr<CoreServerStatusReporter> m_status_reporter;
    std::unique_ptr<CoreTaskRunner> m_task_runner;
};

}  // namespace KZ
