#pragma once
// Base of the vendor runtime of a framework plug-in: one per loaded plug-in.
// It owns the plug-in-wide task queue, one device handler per device index
// with a thread of its own, and, for a vendor runtime that admits only one
// process, the process-wide lock.
//
// Lifetime contract:
// - A vendor runtime's constructor discovers its devices, sets
//   m_single_process when needed and ends by calling initialize(); the
//   handler threads run when construction returns.
// - The base destructor terminates after the vendor runtime's own members are
//   gone: a vendor runtime whose handlers use its members calls terminate()
//   first in its own destructor.
// - The runtime is shared: the singleton and every agent hold it, so it ends
//   when the last of them lets go, and never on one of its own threads
//   (see kz_plugin_threads.h).
// - Every task handed to forwardAsync is completed exactly once: run by a
//   handler, or failed with an error text when no device of the plug-in can
//   take it, when it is pushed after terminate, or when terminate finds it
//   still queued.

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Core/kz_runtime_device_type.h"
#include "runtime_plugins/include/kz_async_task.h"
#include "runtime_plugins/include/kz_device_handler_base.h"

namespace KZ {

class PluginProcessLock;

class AsyncRuntimeBase : public std::enable_shared_from_this<AsyncRuntimeBase> {
public:
    // A vendor runtime's list of device types.
    class RuntimeDeviceTypeVector : public std::vector<RuntimeDeviceType> {
    public:
        using std::vector<RuntimeDeviceType>::vector;
        // The first entry of exactly that device name; raises ERROR id 5
        // "Unrecognized device type <name>" when there is none.
        RuntimeDeviceType find(const std::string& device_name) const;
    };

    // Error texts of tasks that no handler runs.
    static constexpr const char* STOPPED_TEXT = "Inference runtime stopped; the task was not run";

    AsyncRuntimeBase();
    AsyncRuntimeBase(const AsyncRuntimeBase&) = delete;
    AsyncRuntimeBase& operator=(const AsyncRuntimeBase&) = delete;

    virtual std::vector<RuntimeDeviceType> getSupportedDeviceTypes() const = 0;
    virtual json getDeviceStatus(const std::string& device_name) const = 0;
    // A new agent for the model file, owned by the caller, sharing this runtime.
    virtual RuntimeAgentIf* asyncAgentInstanceCreate(const std::string& model_path);
    virtual json deviceCtrl(const json& request);
    virtual void onJobFinish(int job);
    virtual std::shared_ptr<DeviceHandlerBase> deviceHandlerCreate(const std::string& device_name,
                                                                   size_t device_index) = 0;
    virtual ~AsyncRuntimeBase();
    // Queues the task, or completes it at once with an error text when no
    // device can take it or the runtime has stopped.
    virtual void forwardAsync(AsyncTaskPtr task);
    // Takes the process-wide lock when m_single_process (not in a forked
    // child that may not use the vendor library) and starts one handler
    // thread per device index. On failure the threads already started are
    // stopped and joined before the error leaves.
    virtual void initialize();
    // Stops the queue, fails the tasks still queued, joins the handler threads
    // (logging "Worker thread exception: %s" for a thread that ended with an
    // exception) and releases the lock. May run more than once.
    virtual void terminate();

    // Number of handler threads running now.
    size_t handlerCount() const { return m_handler_threads.size(); }

protected:
    // The stem of the plug-in's own file.
    static std::string pluginStem();

    AsyncTaskQueue m_task_queue{0, true};
    bool m_single_process = false;

private:
    struct HandlerThread {
        std::thread thread;
        std::shared_ptr<std::exception_ptr> failure;
    };

    // Empty when some handler may take the task, else why none can.
    std::string unservedReason(const AsyncTask& task) const;
    void handlerStart(const std::shared_ptr<DeviceHandlerBase>& handler);
    void handlersJoin();

    // Taken at initialize: the list does not change afterwards.
    std::vector<RuntimeDeviceType> m_served_types;
    std::vector<HandlerThread> m_handler_threads;
    std::unique_ptr<PluginProcessLock> m_process_lock;
};

}  // namespace KZ
