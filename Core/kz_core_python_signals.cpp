#include "Core/kz_core_python_signals.h"

#include <pybind11/pybind11.h>

#include "Core/kz_core_python_shutdown_gate.h"

namespace py = pybind11;

namespace KZPython {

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
