#include "Core/kz_core_python_async_runtime.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "Core/kz_core_python_gc_support.h"
#include "Core/kz_core_python_interruptible.h"
#include "Core/kz_core_python_json.h"
#include "Core/kz_core_python_model_params.h"
#include "Core/kz_core_python_shutdown_gate.h"
#include "Core/kz_core_python_signals.h"
#include "Core/kz_core_python_staying_call.h"
#include "Core/kz_core_python_tensors.h"
#include "Core/kz_core_python_thread_state.h"
#include "Core/kz_core_python_unlocked.h"
#include "Core/kz_core_runtime.h"
#include "Utilities/kz_error_handling.h"

namespace py = pybind11;

// What results are delivered to. Its Python references are dropped with the
// interpreter lock, on whichever thread lets go of the target last.
struct AsyncRuntime::Target {
    py::object callback;  // empty: results are dropped
    py::object context;
};

// What the results of one core runtime told: the error that stopped it; and
// whether the core runtime has ended, every frame it took delivered.
struct AsyncRuntime::Run {
    std::mutex mutex;
    std::string error;  // empty while the run goes on
    std::atomic<bool> ended{false};
    std::atomic<int> delivering{0};    // deliveries inside Python now
    std::atomic<uint64_t> dropped{0};  // results dropped since the gate closed

    void stop(const std::string& text)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (error.empty()) {
            error = text;
        }
    }

    std::string stopError()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return error;
    }
};

// Counts the ends of builds and of core runtimes, for the threads that wait
// for either; touched without the interpreter lock.
struct AsyncRuntime::Changes {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t count = 0;

    uint64_t current()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return count;
    }

    void note()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++count;
        }
        changed.notify_all();
    }

    // True once the count differs from seen; false after one slice.
    bool awaitAfter(uint64_t seen)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, KZPython::kSignalSlice, [this, seen] { return count != seen; });
    }
};

namespace {

using KZPython::ShutdownGate;
using KZPython::signalHandlersRun;
using KZPython::unlockedRun;

// Why results are no longer delivered once the module's exit hook has run.
constexpr const char* kShuttingDown = ShutdownGate::kClosedText;

// The delivery target the calling thread is delivering to, if any.
thread_local const void* t_delivering = nullptr;

// Drops a share of a core runtime; the caller has released the interpreter
// lock. Inside the runtime's own delivery, or when asked, the destruction
// (which waits for the frames in flight) happens on a release thread.
void shareDrop(std::shared_ptr<KZ::CoreRuntimeAsync>&& core, const void* target, bool off_thread = false)
{
    if (core && (off_thread || t_delivering == target)) {
        auto held = std::make_shared<std::shared_ptr<KZ::CoreRuntimeAsync>>(std::move(core));
        if (!ShutdownGate::releaseOffThread([held] { held->reset(); })) {
            // No thread to be had: the share is kept for good rather than
            // destroyed here, where it could wait for this very thread.
            static_cast<void>(new std::shared_ptr<KZ::CoreRuntimeAsync>(std::move(*held)));
        }
        return;
    }
    core.reset();
}

// Holds a share of a core runtime while the interpreter lock is released.
class UnlockedShare {
public:
    UnlockedShare(std::shared_ptr<KZ::CoreRuntimeAsync> core, const void* target)
        : m_core(std::move(core)), m_target(target)
    {
    }
    ~UnlockedShare() { shareDrop(std::move(m_core), m_target); }
    UnlockedShare(const UnlockedShare&) = delete;
    UnlockedShare& operator=(const UnlockedShare&) = delete;
    KZ::CoreRuntimeAsync* operator->() const { return m_core.get(); }

private:
    std::shared_ptr<KZ::CoreRuntimeAsync> m_core;
    const void* m_target;
};

// Counts a delivery inside Python while it lives.
class DeliveryCount {
public:
    explicit DeliveryCount(std::atomic<int>& count) : m_count(count) { ++m_count; }
    ~DeliveryCount() { --m_count; }
    DeliveryCount(const DeliveryCount&) = delete;
    DeliveryCount& operator=(const DeliveryCount&) = delete;

private:
    std::atomic<int>& m_count;
};

// The error text of a result ("" for a good one), read as the core runtime
// reads it to decide that the result stops the run.
std::string resultErrorText(const KZ::json& result)
{
    try {
        return KZ::JsonHelper::errorCheck(result, "", false);
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace

void AsyncRuntime::coreRelease(core_t core) const
{
    if (core) {
        const void* const target = m_target.get();
        unlockedRun([&] { shareDrop(std::move(core), target); });
    }
}

AsyncRuntime::AsyncRuntime(const std::string& json_cfg, callback_t callback, int32_t frame_queue_depth,
                           py::object context, uint64_t inference_timeout_ms, bool update_if_newer)
    : m_changes(std::make_shared<Changes>()),
      m_target(new Target{std::move(callback.callable), std::move(context)},
               [](Target* target) {
                   // Once the interpreter shuts down the references are left
                   // alone: no thread can tell any more whether it holds the lock.
                   const ShutdownGate::Pass pass;
                   if (!pass.open()) {
                       return;
                   }
                   if (PyGILState_Check()) {
                       delete target;
                       return;
                   }
                   const KZPython::InterpreterLock locked;
                   delete target;
               }),
      m_frame_queue_depth(static_cast<uint64_t>(static_cast<int64_t>(frame_queue_depth))),
      m_inference_timeout_ms(inference_timeout_ms),
      m_update_if_newer(update_if_newer),
      m_params(json_cfg)
{
}

AsyncRuntime::~AsyncRuntime()
{
    inheritedForget();
    if (!m_core) {
        return;
    }
    if (ShutdownGate::closed() && m_run && m_run->delivering > 0 && t_delivering != m_target.get()) {
        // The exit hook stopped waiting for a delivery of this runtime that
        // has not returned (its callback blocked for good): its later frames
        // wait behind it, and so would this destruction. The core runtime is
        // kept for good, never destroyed.
        static_cast<void>(new core_t(std::move(m_core)));
        m_core.reset();
        return;
    }
    core_t core = std::move(m_core);
    bool interrupted = false;
    // Once the exit hook has closed the gate none of the outstanding results
    // can be delivered: they are not waited for, and the core runtime gives
    // up on its frames (coreBuild) as it is destroyed.
    if (t_delivering != m_target.get() && !ShutdownGate::closed()) {
        std::unique_ptr<py::error_already_set> signal_error;
        unlockedRun([&] {
            try {
                core->wait(&signalHandlersRun);
            } catch (py::error_already_set& error) {
                signal_error = std::make_unique<py::error_already_set>(std::move(error));
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                // The time limit passed or the wait failed: destruction goes on.
            }
        });
        if (signal_error) {
            // A destructor cannot raise: the exception is raised in the main
            // thread as soon as Python runs there again.
            interrupted = KZPython::raiseInMainThreadSoon(std::move(*signal_error));
        }
    }
    if (interrupted) {
        // The frames in flight end on a release thread, not here.
        unlockedRun([&] { shareDrop(std::move(core), m_target.get(), true); });
        return;
    }
    coreRelease(std::move(core));
}

void AsyncRuntime::inheritedForget()
{
    if (m_state_pid == 0 || m_state_pid == static_cast<int>(::getpid())) {
        return;
    }
    if (m_core) {
        // Its threads are the parent's: it is kept for good, never used or destroyed here.
        static_cast<void>(new core_t(std::move(m_core)));
        m_core.reset();
    }
    // A build or an end under way is the parent's, and ends there; so may
    // the use of the changes' lock.
    m_run.reset();
    m_retired.reset();
    m_building = false;
    m_changes = std::make_shared<Changes>();
    m_state_pid = 0;
}

void AsyncRuntime::setCallback(callback_t callback)
{
    // The trampoline reads the callback under the interpreter lock, which the
    // caller holds here; the old callable is released after the exchange.
    py::object old = std::exchange(m_target->callback, std::move(callback.callable));
}

void AsyncRuntime::coreBuild()
{
    // The mark is cleared before the document is read: a change made while
    // the build runs without the interpreter lock marks it again.
    const bool was_dirty = m_params.is_dirty();
    m_params.set_dirty(false);
    const run_t run = std::make_shared<Run>();
    m_building = true;
    m_state_pid = static_cast<int>(::getpid());
    core_t core;
    try {
        const std::string text = m_params.documentGet().dump();
        // Members are read here, with the interpreter lock held.
        const target_t target = m_target;
        const std::shared_ptr<Changes> changes = m_changes;
        const size_t depth = static_cast<size_t>(m_frame_queue_depth);
        const double timeout_ms = static_cast<double>(m_inference_timeout_ms);
        const bool update_if_newer = m_update_if_newer;
        // The build may wait (for the cloud zoo's service, for the agent
        // cache to load the model): Ctrl-C ends it.
        KZPython::interruptibleRun([&] {
            // The trampoline goes in once, for the core runtime's whole life.
            auto* const made = new KZ::CoreRuntimeAsync(
                text,
                [target, run](KZ::json&& result, const std::string& info) {
                    deliver(*target, *run, std::move(result), info);
                },
                depth, timeout_ms, update_if_newer,
                // Once the exit hook has closed the gate no result is delivered
                // any more: the frames are given up on, not computed for nothing.
                [] { return ShutdownGate::closed(); });
            // Whoever drops the last share tells the threads that wait for its end.
            core = core_t(made, [run, changes](KZ::CoreRuntimeAsync* ended) {
                delete ended;
                run->ended = true;
                changes->note();
            });
        });
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended during interpreter shutdown, without the lock
    } catch (...) {
        if (core) {
            // Built, but an interruption met on the way is raised: it goes
            // unused, without the interpreter lock.
            unlockedRun([&core] { core.reset(); });
        }
        m_building = false;
        m_changes->note();
        if (was_dirty) {
            m_params.set_dirty(true);  // the next predict tries again
        }
        throw;
    }
    m_building = false;
    m_core = std::move(core);
    m_run = run;
    m_changes->note();
}

void AsyncRuntime::coreRetire(bool await_frames)
{
    // The members are emptied while the interpreter lock is held, before the
    // share goes without it: other threads see no core runtime from now on,
    // and wait for this one's end before they build the next.
    m_retired = std::move(m_run);
    m_run.reset();
    core_t core = std::move(m_core);
    coreEnd(std::move(core), await_frames);
}

void AsyncRuntime::coreEnd(core_t core, bool await_frames) const
{
    if (!core) {
        return;
    }
    const void* const target = m_target.get();
    if (t_delivering == target || ShutdownGate::closed()) {
        // Its end goes on a release thread inside its own delivery, and waits
        // for no frame once the gate has closed.
        coreRelease(std::move(core));
        return;
    }
    if (!await_frames || core.use_count() > 1) {
        // Its frames may never end (a device that another process holds), and
        // with other shares about this one may turn out the last when it goes.
        unlockedRun([&] { shareDrop(std::move(core), target, true); });
        return;
    }
    // The last share: its end waits for the frames in flight, so that wait
    // comes first, where Ctrl-C ends it. Frames that did not end (interrupted,
    // timed out) end on a release thread; the next build waits for them.
    std::unique_ptr<py::error_already_set> interruption;
    unlockedRun([&] {
        bool frames_ended = false;
        try {
            core->wait(&signalHandlersRun);
            frames_ended = true;
        } catch (py::error_already_set& error) {
            interruption = std::make_unique<py::error_already_set>(std::move(error));
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // Timed out or failed: the frames go on, on the release thread.
        }
        shareDrop(std::move(core), target, !frames_ended);
    });
    if (interruption) {
        throw std::move(*interruption);
    }
}

void AsyncRuntime::changeAwait(uint64_t seen) const
{
    if (t_delivering == m_target.get()) {
        inCallbackRebuildRefuse();
    }
    const std::shared_ptr<Changes> changes = m_changes;
    unlockedRun([&] {
        while (!changes->awaitAfter(seen)) {
            signalHandlersRun();
        }
    });
}

void AsyncRuntime::retiredAwait()
{
    for (;;) {
        inheritedForget();
        const uint64_t seen = m_changes->current();
        if (!m_retired || m_retired->ended) {
            m_retired.reset();
            return;
        }
        changeAwait(seen);
    }
}

void AsyncRuntime::predict(const py::object& frame, const std::string& frame_info)
{
    if (!m_target->callback) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_NOT_INITIALIZED, "predict: result callback is not set");
    }
    if (ShutdownGate::closedRefuse()) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_OPERATION_FAILED, std::string("predict: ") + kShuttingDown);
    }
    // The frame's bytes are copied first, once: the caller may change its
    // buffer as soon as predict returns, and the conversion may run Python
    // code (a list subclass's, say) that ends this object's core runtime.
    KZ::BasicTensorVector tensors = KZPython::pyobject2TensorVector(frame);
    core_t core;
    run_t run;
    for (;;) {
        // Dropping, building or waiting releases the interpreter lock, and
        // other threads change the state meanwhile: it is read afresh each
        // time, and a share and its run are taken together once one stands.
        inheritedForget();
        const uint64_t seen = m_changes->current();
        if (m_core && m_params.is_dirty()) {
            if (t_delivering == m_target.get()) {
                inCallbackRebuildRefuse();
            }
            coreRetire(true);
        } else if (m_core) {
            core = m_core;
            run = m_run;
            break;
        } else if (m_building || (m_retired && !m_retired->ended)) {
            changeAwait(seen);
        } else {
            m_retired.reset();
            coreBuild();
        }
    }
    if (!run->stopError().empty()) {
        stoppedRaise(*run);
    }
    const void* const target = m_target.get();
    const bool submitted = unlockedRun([&] {
        const UnlockedShare held(std::move(core), target);
        const bool accepted = held->predict(tensors, frame_info, &signalHandlersRun);
        tensors.clear();
        return accepted;
    });
    if (!submitted) {
        stoppedRaise(*run);
    }
}

void AsyncRuntime::inCallbackRebuildRefuse()
{
    KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCORRECT_API_USAGE,
                 "The core runtime cannot be rebuilt, or its replaced one awaited, inside its result callback: the "
                 "frames in flight deliver their results only after the callback returns");
}

void AsyncRuntime::stoppedRaise(Run& run)
{
    std::string error = run.stopError();
    if (error.empty()) {
        error = "the run has stopped";  // its error result was not delivered (interpreter exit)
    }
    KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_OPERATION_FAILED, "predict: inference stopped after an error result: " + error);
}

int32_t AsyncRuntime::outstandingResultsCountGet()
{
    inheritedForget();
    return m_core ? m_core->outstandingCount() : 0;
}

void AsyncRuntime::waitOrRelease()
{
    // Not a share: one kept here could be the last, dropped with the lock held.
    const std::weak_ptr<KZ::CoreRuntimeAsync> waited = m_core;
    core_t core = m_core;
    const void* const target = m_target.get();
    std::exception_ptr error;
    unlockedRun([&] {
        const UnlockedShare held(std::move(core), target);
        try {
            held->wait(&signalHandlersRun);
        } catch (py::error_already_set&) {
            // Interrupted (Ctrl-C): the frames go on, and so does the object.
            throw;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
    });
    if (!error) {
        return;
    }
    // The object goes on without a core runtime; the next predict builds one
    // once this one has ended. Another thread may have replaced it meanwhile.
    if (m_core && waited.lock() == m_core) {
        coreRetire(false);  // its frames were waited for already
    }
    std::rethrow_exception(error);
}

void AsyncRuntime::closedUndeliveredRaise(const char* call)
{
    if (!ShutdownGate::closedRefuse()) {
        return;
    }
    inheritedForget();
    uint64_t undelivered = m_core ? static_cast<uint64_t>(std::max(0, m_core->outstandingCount())) : 0;
    for (const run_t& run : {m_run, m_retired}) {
        if (run) {
            undelivered += run->dropped.exchange(0);
        }
    }
    if (undelivered > 0) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_OPERATION_FAILED,
                     std::string(call) + ": " + std::to_string(undelivered) + " results were not delivered: " +
                         kShuttingDown);
    }
}

void AsyncRuntime::finish()
{
    closedUndeliveredRaise("finish");
    // The frames of a core runtime being replaced were submitted before any of its successor.
    retiredAwait();
    if (m_core) {
        waitOrRelease();
    }
}

void AsyncRuntime::_exit()
{
    closedUndeliveredRaise("__exit__");
    retiredAwait();
    if (m_core) {
        waitOrRelease();
        // Frames that other threads submitted meanwhile may still be under
        // way: the next build waits for them.
        if (m_core) {
            coreRetire(true);
        }
    }
}

int AsyncRuntime::gcTraverse(visitproc visit, void* arg) const
{
    Py_VISIT(m_target->callback.ptr());
    Py_VISIT(m_target->context.ptr());
    return 0;
}

void AsyncRuntime::gcClear()
{
    // Dropped after both fields are empty: releasing one may run Python code.
    const py::object callback = std::move(m_target->callback);
    const py::object context = std::exchange(m_target->context, py::none());
}

void AsyncRuntime::deliver(Target& target, Run& run, KZ::json&& result, const std::string& frame_info)
{
    // Once the interpreter shuts down, results are dropped without touching
    // Python; a later finish tells (closedUndeliveredRaise).
    const ShutdownGate::Pass pass;
    if (!pass.open()) {
        ++run.dropped;
        return;
    }
    const DeliveryCount counted(run.delivering);
    const KZPython::InterpreterLock locked;
    const void* const outer = std::exchange(t_delivering, &target);
    try {
        std::string error = resultErrorText(result);
        py::object converted;
        try {
            converted = KZPython::json2pyobject(result, KZ::json());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& failure) {
            // The frame's result still reaches the callback, as an error
            // result that names the failure, and it stops the run.
            error = std::string("Result could not be converted to Python: ") + failure.what();
            converted = KZPython::json2pyobject(KZ::json{{"success", false}, {"msg", error}}, KZ::json());
        }
        if (!error.empty()) {
            run.stop(error);
        }
        const py::object callback = target.callback;  // this delivery's own reference
        if (callback) {
            static_cast<void>(KZPython::stayingCall(callback, converted, frame_info, target.context));
        }
    } catch (abi::__forced_unwind&) {
        t_delivering = outer;
        throw;  // a thread being ended must unwind
    } catch (...) {
        // A raising callback: its result counts as delivered (the Python
        // error is taken off the interpreter with the exception).
    }
    t_delivering = outer;
}

namespace KZPython {

void asyncRuntimeDefine(py::module_& module)
{
    py::class_<AsyncRuntime>(module, "AsyncRuntime", gcSupport<AsyncRuntime>())
        .def(py::init<const std::string&, AsyncRuntime::callback_t, int32_t, py::object, uint64_t, bool>(),
             py::arg("json_cfg"), py::arg("callback"), py::arg("frame_queue_depth") = 8,
             py::arg("context") = py::none(), py::arg("inference_timeout_ms") = 180000,
             py::arg("update_if_newer") = false)
        .def("set_callback", &AsyncRuntime::setCallback, py::arg("callback"), "Attach callback to model output")
        .def("predict", &AsyncRuntime::predict, py::arg("frame"), py::arg("frame_info"),
             "Schedule model prediction on a byte array")
        .def_property_readonly("params", &AsyncRuntime::params, py::return_value_policy::reference_internal,
                               "Get model parameters collection")
        .def("get_outstanding_results_count", &AsyncRuntime::outstandingResultsCountGet,
             "Get the number of outstanding inference results posted so far")
        .def("finish", &AsyncRuntime::finish, "Finalize all outstanding predictions")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__", [](AsyncRuntime& self, const py::object&, const py::object&, const py::object&) { self._exit(); },
            py::arg("type"), py::arg("value"), py::arg("traceback"));
}

}  // namespace KZPython
