#pragma once
// A runtime of the plug-in support framework for in-process tests: device
// types given by the test, handlers that record what they take and complete
// at once, optionally held at a gate so the test can fill the queue while a
// handler is busy.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime_plugins/include/kz_plugin_async_support.h"
#include "Utilities/kz_model_parameters.h"

namespace kzftest {

using KZ::json;

// What the handlers of one runtime saw, shared with the test.
struct HandlerLog {
    struct Taken {
        int32_t device_index;
        KZ::AsyncTaskPtr task;
        json timing;  // as the task reached forwardAsync
    };

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Taken> taken;
    std::vector<std::thread::id> cleanup_threads;
    std::vector<std::thread::id> handler_threads;
    bool gated = false;
    KZ::Semaphore gate{0};

    bool waitTaken(size_t count)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return taken.size() >= count; });
    }

    // Model path and frame of the tasks taken, in order.
    std::vector<std::pair<std::string, int>> order()
    {
        const std::lock_guard<std::mutex> guard(lock);
        std::vector<std::pair<std::string, int>> seen;
        for (const Taken& entry : taken) {
            seen.emplace_back(entry.task->model_path, entry.task->task_info.m_frame);
        }
        return seen;
    }
};

// Completes each task at once with its inputs as outputs. A task whose first
// input is named "refuse" makes forwardAsync throw "handler refused", one
// named "refuse_oddly" makes it throw an int.
class TestHandler : public KZ::DeviceHandlerBase {
public:
    TestHandler(const std::string& name, int32_t index, std::shared_ptr<HandlerLog> log)
        : KZ::DeviceHandlerBase(name, index), m_log(std::move(log))
    {
    }

    void forwardAsync(KZ::AsyncTaskPtr task) override
    {
        {
            const std::lock_guard<std::mutex> guard(m_log->lock);
            m_log->taken.push_back({m_device_index, task, task->task_info.m_timing});
            m_log->handler_threads.push_back(std::this_thread::get_id());
            m_log->changed.notify_all();
        }
        if (m_log->gated) {
            m_log->gate.take();
        }
        if (!task->inputs.empty() && task->inputs.front().m_name == "refuse") {
            throw std::runtime_error("handler refused");
        }
        if (!task->inputs.empty() && task->inputs.front().m_name == "refuse_oddly") {
            throw 5;
        }
        KZ::RuntimeAgentIf::TensorContainer outputs;
        outputs.m_tensors = std::move(task->inputs);
        task->completion(std::move(outputs), std::move(task->task_info));
    }

    void inferenceLoopCleanup() override
    {
        {
            const std::lock_guard<std::mutex> guard(m_log->lock);
            m_log->cleanup_threads.push_back(std::this_thread::get_id());
        }
        m_log->changed.notify_all();
    }

private:
    std::shared_ptr<HandlerLog> m_log;
};

class TestRuntime : public KZ::AsyncRuntimeBase {
public:
    TestRuntime(RuntimeDeviceTypeVector types, std::shared_ptr<HandlerLog> log, bool single_process = false)
        : m_types(std::move(types)), m_log(std::move(log))
    {
        m_single_process = single_process;
        initialize();
    }

    std::vector<KZ::RuntimeDeviceType> getSupportedDeviceTypes() const override { return m_types; }

    json getDeviceStatus(const std::string& device_name) const override
    {
        return json::array({{{"@Index", 0}, {"Name", m_types.find(device_name).m_device_name}}});
    }

    std::shared_ptr<KZ::DeviceHandlerBase> deviceHandlerCreate(const std::string& name, size_t index) override
    {
        if (name == "BROKEN") {
            throw std::runtime_error("no handler for BROKEN");
        }
        return std::make_shared<TestHandler>(name, static_cast<int32_t>(index), m_log);
    }

private:
    const RuntimeDeviceTypeVector m_types;
    std::shared_ptr<HandlerLog> m_log;
};

inline KZ::RuntimeDeviceType deviceType(const std::string& name, int32_t count)
{
    KZ::RuntimeDeviceType type;
    type.m_runtime_agent = "KZTEST";
    type.m_device_name = name;
    type.m_device_count = count;
    return type;
}

// Completions of tasks, counted by frame.
class CompletionProbe {
public:
    KZ::RuntimeAgentIf::Completion completion()
    {
        return [this](KZ::RuntimeAgentIf::TensorContainer&& outputs, KZ::RuntimeAgentIf::TaskInfo&& info) {
            // Notified under the lock: a waiter that returns may destroy the probe.
            const std::lock_guard<std::mutex> guard(m_lock);
            m_done.push_back({info.m_frame, info.m_error, outputs.m_tensors.size()});
            m_changed.notify_all();
        };
    }

    struct Done {
        int32_t frame;
        std::string error;
        size_t outputs;
    };

    bool waitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, limit, [&] { return m_done.size() >= count; });
    }

    std::vector<Done> done()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_done;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Done> m_done;
};

// A task as an agent would make it.
inline KZ::AsyncTaskPtr task(const std::string& device, uint64_t mask, const std::string& model, int frame,
                             int job = 0, size_t eager_batch_size = 8, KZ::RuntimeAgentIf::Completion done = nullptr)
{
    auto made = std::make_shared<KZ::AsyncTask>();
    made->device_type = device;
    made->device_mask = mask;
    made->model_path = model;
    made->eager_batch_size = eager_batch_size;
    made->task_info.m_frame = frame;
    made->task_info.m_job = job;
    made->setCompletion(std::move(done));
    return made;
}

inline KZ::BasicTensor namedTensor(const std::string& name)
{
    KZ::BasicTensor tensor(0, name, {4}, KZ_UINT8);
    std::memset(tensor.m_data, 7, 4);
    return tensor;
}

}  // namespace kzftest
