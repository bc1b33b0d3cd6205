#pragma once
// Blocking work run without the Python interpreter lock, for both modules.
//
// The lock is given up and taken back by plain calls, never by a guard
// object's destructor: Python ends a thread that takes the lock back once
// the interpreter finalises (a daemon thread whose call returns while the
// program ends) with a forced unwind, and an unwind that leaves a destructor
// aborts the whole process, while from a plain call it ends just that thread.
// Such a thread mostly never gets there: a call that comes back once the
// interpreter's exit hook has run parks for good instead
// (kz_core_python_shutdown_gate.h).

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "Core/kz_core_python_shutdown_gate.h"

namespace KZPython {

namespace detail {

template <typename Work>
void unlockedCall(Work& work)
{
    PyThreadState* const state = PyEval_SaveThread();
    ShutdownGate::Away away;
    try {
        work();
    } catch (...) {
        away.back();
        PyEval_RestoreThread(state);
        throw;
    }
    away.back();
    PyEval_RestoreThread(state);
}

}  // namespace detail

// Runs work with the interpreter lock released and returns what it returns;
// the caller holds the lock, and holds it again afterwards, also when work raises.
template <typename Work>
std::invoke_result_t<Work&> unlockedRun(Work&& work)
{
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
        detail::unlockedCall(work);
    } else {
        std::optional<Result> result;
        auto produce = [&work, &result] { result.emplace(work()); };
        detail::unlockedCall(produce);
        return std::move(*result);
    }
}

// Runs work(release) with the interpreter lock held until work calls
// release (once or more; the first call gives the lock up), so that a call
// that turns out not to wait hands no lock over. The lock is held again
// when this returns or raises.
template <typename Work>
void unlockedOnDemandRun(Work&& work)
{
    // A call that begins once the exit hook has run parks here, before any
    // library code (on the thread that closed the gate it goes on).
    static_cast<void>(ShutdownGate::closedRefuse());
    PyThreadState* state = nullptr;
    std::optional<ShutdownGate::Away> away;
    const std::function<void()> release = [&state, &away] {
        if (state == nullptr) {
            // Library code calls this holding locks of its own (a send turn,
            // a queue's), so the call never parks here; and it is counted
            // before it lets the interpreter lock go, so the exit hook, once
            // it holds that lock again, sees every call that began before the
            // gate closed and waits for it to park.
            away.emplace(false);
            state = PyEval_SaveThread();
        }
    };
    const auto retake = [&state, &away] {
        if (state != nullptr) {
            away->back();
            PyEval_RestoreThread(state);
        }
    };
    try {
        work(release);
    } catch (...) {
        retake();
        throw;
    }
    retake();
}

}  // namespace KZPython
