#pragma once
// Ctrl-C in waits that run without the interpreter lock: such a wait goes in
// slices and runs the signal handlers between them, so that a handler's
// exception (KeyboardInterrupt) ends it within a slice.

#include <pybind11/pybind11.h>

#include <chrono>

namespace KZPython {

// The longest slice of such a wait.
inline constexpr std::chrono::milliseconds kSignalSlice(100);

// Runs the pending signal handlers (Python runs them in the main thread only;
// elsewhere this does nothing) from a thread that does not hold the
// interpreter lock, and raises a handler's exception as
// pybind11::error_already_set. Once the interpreter shuts down it does
// nothing, or parks a thread away from Python for good (see
// kz_core_python_shutdown_gate.h).
void signalHandlersRun();

// For a destructor, which cannot raise, whose wait a signal handler's
// exception (KeyboardInterrupt) ended: the main thread raises it as soon as
// Python runs there again. Call with the interpreter lock held. False when
// Python takes no more pending calls; the exception is dropped then.
bool raiseInMainThreadSoon(pybind11::error_already_set&& error);

}  // namespace KZPython
