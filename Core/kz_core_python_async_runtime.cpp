#include "Core/kz_core_python_async_runtime.h"

#include <pybind11/functional.h>

#include <nlohmann/json.hpp>

#include <cxxabi.h>

#include <exception>
#include <utility>

#include "Core/kz_core_python_json.h"
#include "Core/kz_core_python_model_params.h"
#include "Core/kz_core_python_shutdown_gate.h"
#include "Core/kz_core_python_tensors.h"
#include "Core/kz_core_runtime.h"
#include "Utilities/kz_error_handling.h"

namespace py = pybind11;

namespace {

// Drops a share of a core runtime without the interpreter lock: when it is
// the last share, the destruction waits for results that need the lock.
void coreRelease(std::shared_ptr<KZ::CoreRuntimeAsync>&& core)
{
    if (core) {
        py::gil_scoped_release unlocked;
        std::shared_ptr<KZ::CoreRuntimeAsync> dropped = std::move(core);
    }
}

}  // namespace

AsyncRuntime::AsyncRuntime(const std::string& json_cfg, callback_t callback, int32_t frame_queue_depth,
                           py::object context, uint64_t inference_timeout_ms, bool update_if_newer)
    : m_callback(std::move(callback)),
      m_frame_queue_depth(static_cast<uint64_t>(static_cast<int64_t>(frame_queue_depth))),
      m_inference_timeout_ms(inference_timeout_ms),
      m_update_if_newer(update_if_newer),
      m_context(std::move(context)),
      m_params(json_cfg)
{
}

AsyncRuntime::~AsyncRuntime()
{
    if (!m_core) {
        return;
    }
    core_t core = std::move(m_core);
    py::gil_scoped_release unlocked;
    try {
        core->wait();
    } catch (...) {
        // The time limit passed or the wait failed: destruction goes on.
    }
    core.reset();
}

void AsyncRuntime::setCallback(callback_t callback)
{
    // The trampoline reads the callback under the interpreter lock, which the
    // caller holds here; the old function is released after the exchange.
    callback_t old = std::exchange(m_callback, std::move(callback));
}

AsyncRuntime::core_t AsyncRuntime::coreBuild()
{
    const std::string text = m_params.documentGet().dump();
    core_t core;
    {
        py::gil_scoped_release unlocked;
        // The trampoline goes in once, for the core runtime's whole life.
        core = std::make_shared<KZ::CoreRuntimeAsync>(
            text, [this](KZ::json&& result, const std::string& info) { deliver(std::move(result), info); },
            static_cast<size_t>(m_frame_queue_depth), static_cast<double>(m_inference_timeout_ms),
            m_update_if_newer);
    }
    m_params.set_dirty(false);
    return core;
}

void AsyncRuntime::predict(const py::object& frame, const std::string& frame_info)
{
    if (!m_callback) {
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
    const core_t held = std::move(core);  // destroyed before the lock returns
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
        const core_t held = std::move(core);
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

void AsyncRuntime::deliver(KZ::json&& result, const std::string& frame_info)
{
    // Once the interpreter shuts down, results are dropped without touching Python.
    const KZPython::ShutdownGate::Pass pass;
    if (!pass.open()) {
        return;
    }
    py::gil_scoped_acquire locked;
    try {
        const callback_t callback = m_callback;  // this delivery's own copy
        if (callback) {
            callback(KZPython::json2pyobject(result, KZ::json()), frame_info, m_context);
        }
    } catch (abi::__forced_unwind&) {
        throw;  // a thread being ended must unwind
    } catch (...) {
        // A failed conversion or a raising callback: the result is dropped
        // (a Python error is taken off the interpreter with the exception).
    }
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
