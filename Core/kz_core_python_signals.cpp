#include "Core/kz_core_python_signals.h"

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "Core/kz_core_python_shutdown_gate.h"

namespace py = pybind11;

namespace KZPython {

namespace {

// Raises a kept exception in the main thread (a pending call of Python).
int keptErrorRaise(void* kept)
{
    const std::unique_ptr<py::error_already_set> error(static_cast<py::error_already_set*>(kept));
    error->restore();
    return -1;
}

}  // namespace

bool raiseInMainThreadSoon(py::error_already_set&& error)
{
    auto kept = std::make_unique<py::error_already_set>(std::move(error));
    if (Py_AddPendingCall(&keptErrorRaise, kept.get()) != 0) {
        return false;
    }
    static_cast<void>(kept.release());  // the pending call's now
    return true;
}

void signalHandlersRun()
{
    ShutdownGate::parkIfClosed();
    const ShutdownGate::Pass pass;
    if (!pass.open()) {
        return;
    }
    const py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

}  // namespace KZPython
