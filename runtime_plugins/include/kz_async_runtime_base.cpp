/*
 * Distributes a plug-in's tasks over its device threads. initialize records the served types and
 * starts the threads, which all take work from m_task_queue. forwardAsync rejects a task no device
 * can take and queues the others, and terminate undoes the start. The served types are read
 * without a lock, so they must not change once tasks arrive.
 */
#include "runtime_plugins/include/kz_async_runtime_base.h"

#include <deque>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime_plugins/include/kz_async_runtime_agent.h"
#include "runtime_plugins/include/kz_plugin_process_lock.h"
#include "runtime_plugins/include/kz_vendor_library_use.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_file_logger.h"
#include "Utilities/kz_file_utilities.h"

namespace KZ {

RuntimeDeviceType AsyncRuntimeBase::RuntimeDeviceTypeVector::find(const std::string& device_name) const
{
    for (const RuntimeDeviceType& type : *this) {
        if (type.m_device_name == device_name) {
            return type;
        }
    }
    // Raises, which is why no return follows.
    KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Unrecognized device type " + device_name);
}

AsyncRuntimeBase::AsyncRuntimeBase() = default;

AsyncRuntimeBase::~AsyncRuntimeBase()
{
    // The derived part is already destroyed here, so this runs the base version even if terminate
    // is overridden.
    terminate();
}

RuntimeAgentIf* AsyncRuntimeBase::asyncAgentInstanceCreate(const std::string& model_path)
{
    // Needs a runtime already owned by a shared_ptr, so it cannot be called from a constructor.
    return new AsyncRuntimeAgent(model_path, shared_from_this());
}

json AsyncRuntimeBase::deviceCtrl(const json&)
{
    return json();
}

void AsyncRuntimeBase::onJobFinish(int) {}

std::string AsyncRuntimeBase::pluginStem()
{
    std::string stem;
    FileHelper::module_path(nullptr, &stem);
    return stem;
}

void AsyncRuntimeBase::initialize()
{
    m_served_types = getSupportedDeviceTypes();
    try {
        // A forked child that may not use the vendor library never does, so
        // it keeps the library from nobody.
        if (m_single_process && vendorLibraryRefusal().empty()) {
            // Releases a lock from an earlier initialize first; the assignment alone would create
            // the new lock while the old one still existed.
            m_process_lock.reset();
            m_process_lock = std::make_unique<PluginProcessLock>(pluginStem());
        }
        for (const RuntimeDeviceType& type : m_served_types) {
            // Indices restart for each type: types with 2 and 1 devices start three threads, with
            // indices 0, 1 and 0.
            for (int32_t index = 0; index < type.m_device_count; ++index) {
                handlerStart(deviceHandlerCreate(type.m_device_name, static_cast<size_t>(index)));
            }
        }
    } catch (...) {
        terminate();
        throw;
    }
}

void AsyncRuntimeBase::handlerStart(const std::shared_ptr<DeviceHandlerBase>& handler)
{
    if (!handler) {
        KZ_ERROR_ADD(ERROR, ERR_NULL_POINTER, "deviceHandlerCreate returned no handler");
    }
    HandlerThread started;
    started.failure = std::make_shared<std::exception_ptr>();
    // The thread shares ownership of the handler and of the failure slot, so both stay valid when
    // m_handler_threads moves its elements. An exception must be stored, because one leaving a
    // thread function ends the process.
    started.thread = std::thread([this, handler, failure = started.failure] {
        try {
            handler->inferenceLoop(m_task_queue);
        } catch (...) {
            *failure = std::current_exception();
        }
    });
    m_handler_threads.push_back(std::move(started));
}

// Two devices give a served mask of 0x3: a task mask of 0x4 is refused, while 0x6 passes through
// bit 1. A type listed with no devices fails on the mask, not as an unknown type.
std::string AsyncRuntimeBase::unservedReason(const AsyncTask& task) const
{
    uint64_t served_mask = 0;
    bool type_listed = false;
    for (const RuntimeDeviceType& type : m_served_types) {
        if (type.m_device_name != task.device_type) {
            continue;
        }
        type_listed = true;
        // bitOfIndex repeats after 64 indices, so higher ones would add no new bit.
        for (int32_t index = 0; index < type.m_device_count && index < 64; ++index) {
            served_mask |= DeviceHandlerBase::bitOfIndex(index);
        }
    }
    if (!type_listed) {
        return "Device type " + task.device_type + " is not served by this plug-in";
    }
    if ((task.device_mask & served_mask) == 0) {
        std::ostringstream text;
        text << "Device mask 0x" << std::hex << task.device_mask << " selects none of the devices of type "
             << task.device_type;
        return text.str();
    }
    return std::string();
}

void AsyncRuntimeBase::forwardAsync(AsyncTaskPtr task)
{
    const std::string reason = unservedReason(*task);
    if (!reason.empty()) {
        task->fail(reason);
        return;
    }
    uint64_t* sequence = &task->task_id;
    // The task is not moved, because it is still needed here when the queue refuses it.
    if (!m_task_queue.emplace_back(-1, sequence, task)) {
        task->fail(STOPPED_TEXT);
    }
}

void AsyncRuntimeBase::handlersJoin()
{
    std::vector<HandlerThread> threads;
    // Emptying the member first lets a repeated call find nothing to join.
    threads.swap(m_handler_threads);
    for (HandlerThread& handler : threads) {
        handler.thread.join();
        // Read only after join, which makes the thread's write visible here.
        if (!*handler.failure) {
            continue;
        }
        try {
            std::rethrow_exception(*handler.failure);
        } catch (const std::exception& error) {
            FileLogger::get_FileLogger()._log("Worker thread exception: %s\n", error.what());
        } catch (...) {
            FileLogger::get_FileLogger()._log("Worker thread exception: %s\n", "non-standard exception");
        }
    }
}

void AsyncRuntimeBase::terminate()
{
    // Closing comes first because it ends the handlers' loops; joining before it would wait
    // forever. The process lock goes last, when no handler thread is left.
    std::deque<AsyncTaskPtr> unrun = m_task_queue.close_and_drain();
    for (const AsyncTaskPtr& task : unrun) {
        task->fail(STOPPED_TEXT);
    }
    unrun.clear();
    handlersJoin();
    m_process_lock.reset();
}

}  // namespace KZ
