#pragma once
// The end of the exit wait of the whole program. Each module has an exit hook
// of its own (kz_core_python_shutdown_gate.h), and the modules share no
// memory: were each to wait its own KZ_PYTHON_EXIT_WAIT_S, a program with a
// blocked callback in both would wait twice as long. So the first hook that
// runs in a process fixes the end (wait from now) where the later ones find
// it: among the data that the pybind11 modules of one interpreter share,
// which changes nothing the program can see. A forked child fixes its own.
//
// Ctrl-C ends the exit wait of the program, not just of the hook that was
// waiting when it came: that hook marks the wait interrupted, and every later
// hook finds the mark and ends its wait at once.
//
// Threads: the exit hooks', with the interpreter lock held.

#include <chrono>

namespace KZPython {

struct ProgramExitWait {
    std::chrono::steady_clock::time_point end;
    bool interrupted = false;  // an earlier hook's wait was ended by Ctrl-C
};

// The program's exit wait, fixed (wait from now) by the first call in this process.
ProgramExitWait programExitWait(std::chrono::milliseconds wait);

// Ctrl-C ended a hook's wait: the later hooks do not wait.
void programExitWaitInterrupted();

}  // namespace KZPython
