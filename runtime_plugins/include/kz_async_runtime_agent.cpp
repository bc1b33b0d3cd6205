/*
 * Loads a model file once per Configure and turns each frame into a task that shares the loaded
 * bytes. Configure publishes the bytes and its outcome under m_mutex. forwardAsync waits for that
 * outcome, copies both and releases the lock before it fails the task or passes it to the runtime.
 */
#include "runtime_plugins/include/kz_async_runtime_agent.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime_plugins/include/kz_async_runtime_base.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_model_parameters.h"

namespace KZ {

namespace {

constexpr uint64_t eager_batch_size_limit = 80;

}  // namespace

AsyncRuntimeAgent::AsyncRuntimeAgent(std::string model_path, std::shared_ptr<AsyncRuntimeBase> runtime)
    : m_model_path(std::move(model_path)), m_runtime(std::move(runtime))
{
}

AsyncRuntimeAgent::~AsyncRuntimeAgent() = default;

void AsyncRuntimeAgent::doConfigure(const ModelParamsReadAccess&) {}

void AsyncRuntimeAgent::Configure(const ModelParamsReadAccess& params)
{
    // Held through the file read and doConfigure, so frames also wait during a repeated Configure.
    // An override of doConfigure must not call forwardAsync on this agent, which would lock the
    // same mutex again.
    std::unique_lock<std::mutex> lock(m_mutex);
    // Whatever the outcome, the end of a Configure releases every forwardAsync
    // waiting for it; a failure's text stays for the frames that follow.
    const auto ended = [this](std::string error) {
        m_configure_error = std::move(error);
        m_configured = true;
        m_configured_cv.notify_all();
    };
    try {
        // Each Configure allocates a new buffer; tasks made earlier keep the old bytes through
        // their own pointer.
        m_model_data =
            std::make_shared<const std::vector<uint8_t>>(FileHelper::file2vector<uint8_t>(m_model_path));
        doConfigure(params);
    } catch (const std::exception& error) {
        // An empty text means success to forwardAsync, so an exception without a message needs a
        // substitute.
        ended(error.what()[0] != '\0' ? error.what() : "unknown error");
        throw;
    } catch (...) {
        ended("non-standard exception");
        throw;
    }
    ended(std::string());
}

AsyncTaskPtr AsyncRuntimeAgent::taskMake(const std::string& model_path, BasicTensorVector&& inputs, TaskInfo&& info,
                                         const ModelParamsReadAccess& params, Completion completion)
{
    auto task = std::make_shared<AsyncTask>();
    task->device_type = params.DeviceType_get(0);
    task->device_mask = params.DeviceMask_get(0);
    // The limit is applied in 64 bits before the cast, so no large value is truncated first: 200
    // becomes 80.
    task->eager_batch_size = static_cast<size_t>(std::min<uint64_t>(params.EagerBatchSize_get(0), eager_batch_size_limit));
    task->model_path = model_path;
    // The task holds its own JSON document and does not need params after this call.
    task->params_json = std::make_shared<const json>(params.documentGet());
    task->inputs = std::move(inputs);
    task->task_info = std::move(info);
    task->setCompletion(std::move(completion));
    return task;
}

void AsyncRuntimeAgent::forwardAsync(BasicTensorVector&& inputs, TaskInfo&& info, const ModelParamsReadAccess& params,
                                     Completion completion)
{
    std::shared_ptr<const std::vector<uint8_t>> model_data;
    std::string configure_error;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_configured_cv.wait(lock, [this] { return m_configured; });
        model_data = m_model_data;
        configure_error = m_configure_error;
    }
    // Made before the error check so that a failed configuration also reaches the caller through
    // the guarded completion.
    AsyncTaskPtr task = taskMake(m_model_path, std::move(inputs), std::move(info), params, std::move(completion));
    if (!configure_error.empty()) {
        task->fail(CONFIGURE_FAILED_PREFIX + configure_error);
        return;
    }
    task->model_data = std::move(model_data);
    m_runtime->forwardAsync(std::move(task));
}

void AsyncRuntimeAgent::onJobFinish(int job)
{
    m_runtime->onJobFinish(job);
}

}  // namespace KZ
