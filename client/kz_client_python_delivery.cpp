#include "client/kz_client_python_delivery.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "Core/kz_core_python_json.h"
#include "Core/kz_core_python_shutdown_gate.h"
#include "Core/kz_core_python_staying_call.h"
#include "Core/kz_core_python_thread_state.h"
#include "Core/kz_core_python_unlocked.h"
#include "Utilities/kz_exit_joined_thread.h"
#include "client/kz_client_functions.h"

namespace py = pybind11;

namespace KZPython {

namespace {

// The owner whose adapter the calling thread is running, if any.
thread_local const void* t_delivering = nullptr;

class DeliveryMark {
public:
    explicit DeliveryMark(const void* owner) : m_outer(std::exchange(t_delivering, owner)) {}
    ~DeliveryMark() { t_delivering = m_outer; }
    DeliveryMark(const DeliveryMark&) = delete;
    DeliveryMark& operator=(const DeliveryMark&) = delete;

private:
    const void* m_outer;
};

// Releases the callable under the interpreter lock; once the interpreter
// shuts down it is left alone: taking the lock then would end the thread, and
// no thread can tell any more whether it holds the lock.
void targetDelete(const CallbackTarget* target)
{
    const ShutdownGate::Pass pass;
    if (!pass.open()) {
        return;
    }
    if (PyGILState_Check()) {
        delete target;
        return;
    }
    const InterpreterLock locked;
    delete target;
}

// The interpreter lock held across a run of deliveries: not taken once the
// interpreter shuts down.
class RunHold {
public:
    RunHold()
    {
        if (m_pass.open()) {
            m_locked.emplace();
        }
    }

private:
    const ShutdownGate::Pass m_pass;
    std::optional<InterpreterLock> m_locked;
};

thread_local std::optional<RunHold> t_run;

void runNote(bool begins)
{
    if (begins) {
        t_run.emplace();
    } else {
        t_run.reset();
        // Back from the user's code with the interpreter lock let go: a thread
        // the program's exit gave up on goes no further.
        KZ::ExitJoinedThread::parkIfAbandoned();
    }
}

bool jsonEmpty(const KZ::json& value)
{
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

void deliverLocked(const CallbackTarget& target, DeliveryOwner& owner, const KZ::json& result, const std::string& info)
{
    const InterpreterLock locked;
    const DeliveryMark mark(&owner);
    try {
        const py::object callable = target.callable;  // this delivery's own reference
        if (!callable) {
            return;
        }
        py::object value = jsonEmpty(result) ? py::list() : json2pyobject(result, KZ::json());
        static_cast<void>(stayingCall(callable, std::move(value), info));
    } catch (py::error_already_set& error) {
        // The Python error leaves the interpreter here, with the lock held.
        throw std::runtime_error(error.what());
    }
}

void deliver(const CallbackTarget& target, DeliveryOwner& owner, const KZ::json& result, const std::string& info)
{
    std::exception_ptr failure;
    {
        const ShutdownGate::Pass pass;
        if (!pass.open()) {
            ++owner.dropped;  // told by the owner's next call (stop_run, __exit__)
            return;
        }
        try {
            deliverLocked(target, owner, result, info);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Back from the user's code with the interpreter lock let go (unless a
    // run of deliveries holds it, see runNote): a thread the program's exit
    // gave up on goes no further.
    if (!t_run) {
        KZ::ExitJoinedThread::parkIfAbandoned();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void sessionDelete(KZ::AIModelAsync* session, const void* owner)
{
    if (deliveringFor(owner)) {
        // Its destruction waits for this very thread: let another do it once
        // this delivery has returned. Without a thread to be had the session
        // is left alive rather than waiting for itself forever.
        static_cast<void>(ShutdownGate::releaseOffThread([session]() { delete session; }));
        return;
    }
    bool unlock = false;
    {
        // Once the interpreter shuts down no thread can tell whether it holds
        // the lock, and deliveries no longer need it.
        const ShutdownGate::Pass pass;
        unlock = pass.open() && PyGILState_Check();
    }
    if (unlock) {
        unlockedRun([session] { delete session; });
        return;
    }
    delete session;
}

}  // namespace

std::shared_ptr<CallbackTarget> callbackTargetMake(PythonResultCallback callable)
{
    return std::shared_ptr<CallbackTarget>(new CallbackTarget{std::move(callable.callable)}, &targetDelete);
}

KZ::Client::callback_t callbackAdapterMake(std::shared_ptr<CallbackTarget> target,
                                           std::shared_ptr<DeliveryOwner> owner)
{
    return [target = std::move(target), owner = std::move(owner)](const KZ::json& result, const std::string& info) {
        deliver(*target, *owner, result, info);
    };
}

KZ::Client::run_observer_t deliveryRunObserver()
{
    return &runNote;
}

bool deliveringFor(const void* owner)
{
    return owner != nullptr && t_delivering == owner;
}

std::shared_ptr<KZ::AIModelAsync> sessionShare(std::unique_ptr<KZ::AIModelAsync> session,
                                               std::shared_ptr<const void> owner)
{
    return std::shared_ptr<KZ::AIModelAsync>(
        session.release(), [owner = std::move(owner)](KZ::AIModelAsync* dropped) { sessionDelete(dropped, owner.get()); });
}

}  // namespace KZPython
