#pragma once
// The interpreter lock for threads that Python did not start (the client's
// receive threads, the core's workers). Such a thread gets one Python thread
// state at its first lock and keeps it until the thread ends, instead of one
// made and destroyed for every hold (each of which maps and unmaps the
// state's frame stack and asks the kernel for the thread's id).
//
// Contract:
// - Take it only while holding an open ShutdownGate::Pass. It may be nested,
//   and taken on Python's own threads too, which keep their own state.
// - A thread that ends never waits for the interpreter lock, so whoever joins
//   it may hold that lock: its kept state is handed over and cleared by the
//   next holder of an InterpreterLock of this module or, soon after, by the
//   main thread (a pending call). Once the gate has closed the state is left
//   to the interpreter's finalisation, which clears every thread state.
// - A forked child forgets the states handed over in its parent: the child's
//   interpreter drops them together with the parent's other threads. The
//   thread that forked keeps its own state in the child.

#include <pybind11/pybind11.h>

namespace KZPython {

// Whether the calling thread is one that Python did not start and that has
// taken the interpreter lock through InterpreterLock.
bool foreignThread();

class InterpreterLock {
public:
    InterpreterLock();
    ~InterpreterLock();
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;

private:
    PyGILState_STATE m_state;
};

}  // namespace KZPython
