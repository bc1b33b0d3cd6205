#include "Core/kz_core_python_async_runtime.h"

#include <pybind11/functional.h>

#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <exception>
#include <thread>
#include <utility>

#include "Core/kz_core_python_json.h"
#include "Core/kz_core_python_model_params.h"
#include "Core/kz_core_python_shutdown_gate.h"
#include "Core/kz_core_python_tensors.h"
#include "Core/kz_core_runtime.h"
#include "Utilities/kz_error_handling.h"

namespace py = pybind11;

// What results are delivered to. Its Python references are dropped with the
// interpreter lock, on whichever thread lets go of the target last.
struct AsyncRuntime::Target {
    callback_t callback;
    py::object context;
};

namespace {

// The delivery target the calling thread is delivering to, if any.
thread_local const void* t_delivering = nullptr;

}  // namespace

namespace {

// Drops a share of a core runtime; the caller has released the interpreter
// lock. Inside the runtime's own delivery the destruction (which waits for
// that delivery) happens on a thread of its own.
void shareDrop(std::shared_ptr<KZ::CoreRuntimeAsync>&& core, const void* target)
{
    if (core && t_delivering == target) {
        std::thread([dropped = std::move(core)]() mutable { dropped.reset(); }).detach();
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

}  // namespace

void AsyncRuntime::coreRelease(core_t&& core) const
{
    if (core) {
        py::gil_scoped_release unlocked;
        shareDrop(std::move(core), m_target.get());
    }
}

AsyncRuntime::AsyncRuntime(const std::string& json_cfg, callback_t callback, int32_t frame_queue_depth,
                           py::object context, uint64_t inference_timeout_ms, bool update_if_newer)
    : m_target(new Target{std::move(callback), std::move(context)},
               [](Target* target) {
                   if (PyGILState_Check()) {
                       delete target;
                       return;
                   }
                   // Once the interpreter shuts down the references are left alone.
                   const KZPython::ShutdownGate::Pass pass;
                   if (pass.open()) {
                       py::gil_scoped_acquire locked;
                       delete target;
                   }
               }),
      m_frame_queue_depth(static_cast<uint64_t>(static_cast<int64_t>(frame_queue_depth))),
      m_inference_timeout_ms(inference_timeout_ms),
      m_update_if_newer(update_if_newer),
      m_params(json_cfg)
{
}

AsyncRuntime::~AsyncRuntime()
{
    if (!m_core) {
        return;
    }
    core_t core = std::move(m_core);
    if (t_delivering != m_target.get()) {
        py::gil_scoped_release unlocked;
        try {
            core->wait();
        } catch (...) {
            // The time limit passed or the wait failed: destruction goes on.
        }
    }
    coreRelease(std::move(core));
}

void AsyncRuntime::setCallback(callback_t callback)
{
    // The trampoline reads the callback under the interpreter lock, which the
    // caller holds here; the old function is released after the exchange.
    callback_t old = std::exchange(m_target->callback, std::move(callback));
}

AsyncRuntime::core_t AsyncRuntime::coreBuild()
{
    const std::string text = m_params.documentGet().dump();
    core_t core;
    {
        py::gil_scoped_release unlocked;
        // The trampoline goes in once, for the core runtime's whole life.
        core = std::make_shared<KZ::CoreRuntimeAsync>(
            text,
            [target = m_target](KZ::json&& result, const std::string& info) {
                deliver(*target, std::move(result), info);
            },
            static_cast<size_t>(m_frame_queue_depth), static_cast<double>(m_inference_timeout_ms),
            m_update_if_newer);
    }
    m_params.set_dirty(false);
    return core;
}

void AsyncRuntime::predict(const py::object& frame, const std::string& frame_info)
{
    if (!m_target->callback) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_NOT_INITIALIZED, "predict: result callback is not set");
    }
    if (m_core && m_params.is_dirty()) {
        coreRelease(std::move(m_core));
    }
    if (!m_core) {
        core_t core = coreBuild();
        if (m_core) {
            // Another thread built one while this one had the lock released.
            coreRelease(std::move(core));
        } else {
            m_core = std::move(core);
        }
    }
    // The frame's bytes are copied here, once: the caller may change its
    // buffer as soon as predict returns.
    KZ::BasicTensorVector tensors = KZPython::pyobject2TensorVector(frame);
    core_t core = m_core;
    py::gil_scoped_release unlocked;
    const UnlockedShare held(std::move(core), m_target.get());  // dropped before the lock returns
    held->predict(tensors, frame_info);
    tensors.clear();
}

int32_t AsyncRuntime::outstandingResultsCountGet() const
{
    return m_core ? m_core->outstandingCount() : 0;
}

void AsyncRuntime::waitOrRelease()
{
    core_t core = m_core;
    std::exception_ptr error;
    {
        py::gil_scoped_release unlocked;
        const UnlockedShare held(std::move(core), m_target.get());
        try {
            held->wait();
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (!error) {
        return;
    }
    // The object goes on without a core runtime; the next predict builds one.
    coreRelease(std::move(m_core));
    std::rethrow_exception(error);
}

void AsyncRuntime::finish()
{
    if (m_core) {
        waitOrRelease();
    }
}

void AsyncRuntime::_exit()
{
    if (m_core) {
        waitOrRelease();
        coreRelease(std::move(m_core));
    }
}

void AsyncRuntime::deliver(Target& target, KZ::json&& result, const std::string& frame_info)
{
    // Once the interpreter shuts down, results are dropped without touching Python.
    const KZPython::ShutdownGate::Pass pass;
    if (!pass.open()) {
        return;
    }
    py::gil_scoped_acquire locked;
    const void* const outer = std::exchange(t_delivering, &target);
    try {
        const callback_t callback = target.callback;  // this delivery's own copy
        if (callback) {
            callback(KZPython::json2pyobject(result, KZ::json()), frame_info, target.context);
        }
    } catch (abi::__forced_unwind&) {
        t_delivering = outer;
        throw;  // a thread being ended must unwind
    } catch (...) {
        // A failed conversion or a raising callback: the result is dropped
        // (a Python error is taken off the interpreter with the exception).
    }
    t_delivering = outer;
}

namespace KZPython {

void asyncRuntimeDefine(py::module_& module)
{
    py::class_<AsyncRuntime>(module, "AsyncRuntime")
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
