#include "Core/kz_core_python_exit_deadline.h"

#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cstdint>

namespace py = pybind11;

namespace KZPython {

namespace {

// The shared entry; its name carries its layout's version, so that modules
// of another build never read it.
constexpr const char* kEntryName = "kz_program_exit_wait_2";

struct SharedExitWait {
    pid_t process = 0;  // the process whose exit it ends
    int64_t end = 0;    // steady-clock ticks
    bool interrupted = false;
};

// The entry of this process; a fresh one (wait from now) on the first call.
SharedExitWait& thisProcessEntry(std::chrono::milliseconds wait)
{
    using Clock = std::chrono::steady_clock;
    auto* entry = static_cast<SharedExitWait*>(py::get_shared_data(kEntryName));
    if (entry == nullptr) {
        // Never freed: the hooks of other modules read it later in the exit.
        entry = new SharedExitWait();
        py::set_shared_data(kEntryName, entry);
    }
    if (entry->process != ::getpid()) {
        // Set by nobody yet, or by the parent of this forked child.
        *entry = SharedExitWait{::getpid(), (Clock::now() + wait).time_since_epoch().count(), false};
    }
    return *entry;
}

}  // namespace

ProgramExitWait programExitWait(std::chrono::milliseconds wait)
{
    using Clock = std::chrono::steady_clock;
    const SharedExitWait& entry = thisProcessEntry(wait);
    return ProgramExitWait{Clock::time_point(Clock::duration(entry.end)), entry.interrupted};
}

void programExitWaitInterrupted()
{
    thisProcessEntry(std::chrono::milliseconds(0)).interrupted = true;
}

}  // namespace KZPython
