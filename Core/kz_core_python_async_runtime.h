#pragma once
// The Python class AsyncRuntime: one model run in the caller's process.
// Frames go in with predict; each result comes back, in frame order, as a
// call of the Python callback on a worker thread of the core.
//
// Lifetime contract:
// - The core runtime is built at the first predict (and rebuilt there after
//   the parameters changed); __exit__, a failed finish and destruction
//   release it. It is always destroyed with the interpreter lock released,
//   since its destruction waits for results that need that lock.
// - One core runtime is built at a time, and a new one is built only once
//   the one it replaces (after a change of the parameters, __exit__ or a
//   failed finish) has ended, so every result of the old one is delivered
//   before any of the new one, whichever threads call predict. The object's
//   members are read and changed only with the interpreter lock held: a core
//   runtime is taken out of them before the lock goes to release it. A
//   change of the parameters made while a build runs marks them for the next
//   one. Inside a result callback a rebuild is refused: the old core runtime
//   ends only after that callback returns.
// - Calls that block in the core (predict, finish) hold a share of the core
//   runtime, so releasing it elsewhere never destroys it under them; whoever
//   drops the last share destroys it, without the interpreter lock.
// - The result trampoline is installed once per core runtime and reads the
//   Python callback under the interpreter lock, so set_callback never swaps a
//   function a worker is calling. While the interpreter shuts down it drops
//   results without touching Python, and never silently: once the module's
//   exit hook has run (a later exit handler, registered before the import,
//   runs after it), predict raises, and so do finish and __exit__ when
//   results were dropped or are still due. From then on the core runtimes
//   give up on their frames (dropped unrun, or cut short) as a server does
//   for a client that has gone, and destruction does not wait for results:
//   exit computes nothing it can no longer deliver. Destroyed at exit with a
//   delivery that never returned, the core runtime is kept for good.
// - The callback and context live in a delivery target that the trampoline
//   shares, so a callback may release the runtime object (or end its core
//   runtime) itself: a core runtime released on its own delivering thread is
//   destroyed on a release thread (see kz_core_python_shutdown_gate.h) once
//   that delivery has returned. The garbage collector sees the callback and
//   the context, so cycles through them are collected.
// - Every frame's result reaches the callback: one that cannot be converted
//   to Python arrives as an error result naming why. The first error result
//   stops the run: later predicts raise it until the core runtime is rebuilt.
// - Waits (finish, __exit__, destruction, predict on a full queue or for the
//   end of a replaced core runtime, and the build) run the signal handlers
//   every 100 ms: Ctrl-C ends them with KeyboardInterrupt and leaves the
//   object usable. A replaced core runtime whose frames have not ended (a
//   device another process holds keeps them) ends on a release thread. Destruction cannot raise: there the exception
//   is raised again in the main thread right afterwards, and the core runtime
//   goes on a release thread.
// - In a forked child a core runtime inherited from the parent is left
//   alone (its threads are the parent's); the next predict builds another.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Core/kz_core_python_callable.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_model_parameters.h"

namespace KZ {
class CoreRuntimeAsync;
}

class AsyncRuntime {
public:
    using callback_t = KZPython::PythonCallable<pybind11::object, std::string, pybind11::object>;
    using params_t = KZ::ModelParams<KZ::ModelParamsWriteAccess>;

    AsyncRuntime(const std::string& json_cfg, callback_t callback, int32_t frame_queue_depth,
                 pybind11::object context, uint64_t inference_timeout_ms, bool update_if_newer);
    virtual ~AsyncRuntime();

    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    void setCallback(callback_t callback);
    void predict(const pybind11::object& frame, const std::string& frame_info);
    params_t& params() { return m_params; }
    int32_t outstandingResultsCountGet();
    void finish();
    void _exit();

    // Garbage-collector support (kz_core_python_gc_support.h).
    int gcTraverse(visitproc visit, void* arg) const;
    void gcClear();

private:
    using core_t = std::shared_ptr<KZ::CoreRuntimeAsync>;

    struct Target;
    using target_t = std::shared_ptr<Target>;
    struct Run;
    using run_t = std::shared_ptr<Run>;
    struct Changes;

    // Raises the error that stopped run, for a predict that comes after it.
    [[noreturn]] static void stoppedRaise(Run& run);
    // Raises the refusal of a rebuild, or of a wait for a replaced core
    // runtime's end, inside a result callback.
    [[noreturn]] static void inCallbackRebuildRefuse();
    // Once the module's exit hook has run: raises, naming call, when results
    // of this object were dropped since (counted once) or are still due.
    void closedUndeliveredRaise(const char* call);
    // Delivers one result to the target's callback (the core's worker thread).
    static void deliver(Target& target, Run& run, KZ::json&& result, const std::string& frame_info);
    // Drops a share of a core runtime without the interpreter lock (see the
    // contract above); the caller has already let go of it under the lock.
    void coreRelease(core_t core) const;
    // Waits for the outstanding results of runtime without the interpreter
    // lock; on failure releases runtime's share held here and raises. An
    // interrupted wait raises and keeps the core runtime.
    void waitOrRelease();
    void coreBuild();
    // Takes m_core out (for a rebuild, __exit__ or a failed wait) and lets
    // go of it (coreEnd); the next build waits for its end.
    void coreRetire(bool await_frames);
    // Lets go of a retired core runtime's share without waiting where Ctrl-C
    // cannot end the wait: the last share first waits for the frames in
    // flight (when await_frames; interruptibly), and a share whose end may
    // still wait for frames goes on a release thread. Raises the interruption.
    void coreEnd(core_t core, bool await_frames) const;
    // Waits, without the interpreter lock and letting signals through, until
    // a build or a retired core runtime has ended since the change count
    // seen. Refused inside a result callback, where the wait could never end.
    void changeAwait(uint64_t seen) const;
    // Waits until the retired core runtime, if any, has ended.
    void retiredAwait();
    // Leaves a core runtime inherited from the parent process alone.
    void inheritedForget();

    core_t m_core;
    run_t m_run;  // of m_core
    run_t m_retired;  // of the core runtime that m_core replaces, until it has ended
    bool m_building = false;  // a thread builds m_core with the interpreter lock released
    int m_state_pid = 0;  // the process that built, or builds, the core runtimes above
    std::shared_ptr<Changes> m_changes;
    target_t m_target;
    const uint64_t m_frame_queue_depth;
    const uint64_t m_inference_timeout_ms;
    const bool m_update_if_newer;
    params_t m_params;
};

namespace KZPython {

void asyncRuntimeDefine(pybind11::module_& module);

}  // namespace KZPython
