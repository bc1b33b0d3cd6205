#pragma once
// Blocking calls into the client library that Ctrl-C ends: run without the
// interpreter lock (Core/kz_core_python_unlocked.h), with the library's long
// waits on the calling thread in slices that run the signal handlers
// (Utilities/kz_wait_interruption.h). A handler's exception ends the wait and
// is raised once the call is back, also when the library let the
// interruption pass as a failure of its own (a ping that answers false).

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "Core/kz_core_python_signals.h"
#include "Core/kz_core_python_unlocked.h"
#include "Utilities/kz_wait_interruption.h"

namespace KZPython {

// What ended a call's waits: the handler's exception, kept until the call is back.
class CallInterruption {
public:
    // The check that the call's waits run (without the interpreter lock).
    void check()
    {
        if (!m_error) {
            try {
                signalHandlersRun();
            } catch (pybind11::error_already_set& error) {
                m_error = std::make_unique<pybind11::error_already_set>(std::move(error));
            }
        }
        if (m_error) {
            throw KZ::WaitInterrupted();  // every later wait of the call ends at once too
        }
    }

    bool happened() const { return m_error != nullptr; }

    // Raises the kept exception, once (call with the interpreter lock).
    [[noreturn]] void raise()
    {
        const std::unique_ptr<pybind11::error_already_set> error = std::move(m_error);
        throw std::move(*error);
    }

private:
    std::unique_ptr<pybind11::error_already_set> m_error;
};

// Runs call with the interruption check of the header installed; raises the
// handler's exception when the check met one. The caller holds the
// interpreter lock, and call gives it up around its waits.
inline void interruptionChecked(const std::function<void()>& call)
{
    CallInterruption interruption;
    const KZ::WaitInterruption::Scope scope([&interruption] { interruption.check(); });
    try {
        call();
    } catch (...) {
        if (interruption.happened()) {
            interruption.raise();
        }
        throw;
    }
    if (interruption.happened()) {
        interruption.raise();
    }
}

// unlockedRun, with the library's waits interruptible as the header says.
template <typename Work>
std::invoke_result_t<Work&> interruptibleRun(Work&& work)
{
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
        interruptionChecked([&work] { unlockedRun(work); });
    } else {
        std::optional<Result> result;
        interruptionChecked([&work, &result] { result.emplace(unlockedRun(work)); });
        return std::move(*result);
    }
}

// unlockedOnDemandRun, with the library's waits interruptible as the header says.
template <typename Work>
void interruptibleOnDemandRun(Work&& work)
{
    interruptionChecked([&work] { unlockedOnDemandRun(work); });
}

}  // namespace KZPython
