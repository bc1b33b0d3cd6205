#include "Core/kz_core_python_shutdown_gate.h"

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <mutex>

namespace py = pybind11;

namespace KZPython {

namespace {

// The gate of this process's interpreter (one per loaded module copy).
struct GateState {
    std::mutex mutex;
    std::condition_variable idle;
    bool closed = false;
    int inside = 0;
};

GateState& gate()
{
    // Never destroyed: worker threads may pass after static destruction began.
    static GateState* const state = new GateState();
    return *state;
}

void close()
{
    py::gil_scoped_release unlocked;
    GateState& state = gate();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.closed = true;
    state.idle.wait(lock, [&state] { return state.inside == 0; });
}

}  // namespace

void ShutdownGate::install()
{
    py::module_::import("atexit").attr("register")(py::cpp_function(&close));
}

ShutdownGate::Pass::Pass()
{
    GateState& state = gate();
    const std::lock_guard<std::mutex> lock(state.mutex);
    m_open = !state.closed && !_Py_IsFinalizing();
    if (m_open) {
        ++state.inside;
    }
}

ShutdownGate::Pass::~Pass()
{
    if (!m_open) {
        return;
    }
    GateState& state = gate();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.inside == 0) {
        state.idle.notify_all();
    }
}

}  // namespace KZPython
