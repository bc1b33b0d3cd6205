#pragma once
// The agent a framework plug-in gives the core, one per model file. Configure
// reads the model file; every forwardAsync wraps the frame into an AsyncTask
// and hands it to the plug-in's runtime, whose handlers run it.
//
// Lifetime contract: the agent shares ownership of the runtime, so the
// runtime outlives every agent. Tasks live on their own: deleting an agent
// leaves its queued and running tasks valid, and each still completes once.
// forwardAsync waits until the first Configure has ended; after a Configure
// that failed it completes the frame at once with that failure's text.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/kz_runtime_agent_if.h"
#include "runtime_plugins/include/kz_async_task.h"

namespace KZ {

class AsyncRuntimeBase;

class AsyncRuntimeAgent : public RuntimeAgentIf {
public:
    static constexpr const char* CONFIGURE_FAILED_PREFIX = "Model configuration failed: ";

    AsyncRuntimeAgent(std::string model_path, std::shared_ptr<AsyncRuntimeBase> runtime);
    ~AsyncRuntimeAgent() override;

    void Configure(const ModelParamsReadAccess& params) override;
    void forwardAsync(BasicTensorVector&& inputs, TaskInfo&& info, const ModelParamsReadAccess& params,
                      Completion completion) override;
    void onJobFinish(int job) override;

    // Builds the task that forwardAsync queues (no model data yet).
    static AsyncTaskPtr taskMake(const std::string& model_path, BasicTensorVector&& inputs, TaskInfo&& info,
                                 const ModelParamsReadAccess& params, Completion completion);

protected:
    // Called by Configure after the model file has been read.
    virtual void doConfigure(const ModelParamsReadAccess& params);

private:
    const std::string m_model_path;
    std::shared_ptr<const std::vector<uint8_t>> m_model_data;
    std::mutex m_mutex;
    std::condition_variable m_configured_cv;
    bool m_configured = false;
    std::string m_configure_error;  // of the last Configure; empty when it succeeded
    const std::shared_ptr<AsyncRuntimeBase> m_runtime;
};

}  // namespace KZ
