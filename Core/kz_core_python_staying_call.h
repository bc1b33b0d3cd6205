#pragma once
// Calls a Python callable (a result callback, say) from a thread that Python
// did not start, with the interpreter lock held. Once the interpreter
// finalises, Python ends a thread that takes the lock again (a callback that
// keeps running Python code gives it up now and then) by a forced unwind.
// Unwound through the engine, it would run the destructors of the lock's
// holder and of Python objects on a thread that holds no lock any more, and
// take the process down. The thread stays where it is instead, parked for
// good without the lock, as a daemon thread of Python's own would.

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <utility>

#include "Core/kz_core_python_shutdown_gate.h"

namespace KZPython {

// callable(args...): its result, or pybind11::error_already_set when it raised.
template <typename... Args>
pybind11::object stayingCall(const pybind11::handle& callable, Args&&... args)
{
    const pybind11::tuple arguments = pybind11::make_tuple(std::forward<Args>(args)...);
    PyObject* result = nullptr;
    try {
        result = PyObject_Call(callable.ptr(), arguments.ptr(), nullptr);
    } catch (abi::__forced_unwind&) {
        ShutdownGate::parkEnded();  // never returns, so the unwind never goes on
    }
    if (result == nullptr) {
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

}  // namespace KZPython
