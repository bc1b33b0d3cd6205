#pragma once
// Keeps core worker threads out of Python once the interpreter shuts down.
// A thread that tries to take the interpreter lock during finalisation is
// ended on the spot, in the middle of whatever it was delivering; so the
// module closes this gate from an exit hook, which first lets the deliveries
// already inside Python finish, and later deliveries are dropped.
//
// The hook waits for those deliveries a bounded time (KZ_PYTHON_EXIT_WAIT_S,
// default 5 s, one wait for the whole program however many modules' hooks
// wait in it: kz_core_python_exit_deadline.h), and Ctrl-C ends the wait at
// once, for every hook that runs later too: a callback that never returns
// (blocked on a full queue that nobody reads any more) then stays where it
// is, as a daemon thread of Python's own would, and the program exits. Exit handlers registered before the module's run after the hook:
// the calls that would hand them results ask closedRefuse() first.
//
// The same hook then stops and joins the threads that the module's objects
// started (Utilities/kz_exit_joined_thread.h), within the same wait (at least
// 1 s, and 1 s once Ctrl-C ended it), and joins the release threads: work (a runtime's destruction)
// that cannot run on the thread that lets go of it, and must not outlive the
// interpreter either. A forked child starts with an open gate and no release
// threads of its own, whatever its parent's threads were doing.
//
// Calls away from Python (run without the interpreter lock, see
// kz_core_python_unlocked.h) on threads that Python started never go on once
// the gate has closed: such a thread (not the one that closed the gate) parks
// for good where a call would begin, where it comes back, or at the next
// slice of a long wait (kz_core_python_signals.h). The hook waits until
// every call away has parked or come back, so that no daemon thread
// runs library code (reports a failure, say) while the process exits and
// destroys what that code uses; a parked thread holds on to what it used.

#include <functional>

namespace KZPython {

class ShutdownGate {
public:
    struct State;  // defined by the gate's source only

    // Why a call refuses, or reports results as not delivered, once the exit
    // hook has run (an exit handler registered before the import runs after it).
    static constexpr const char* kClosedText =
        "the interpreter is shutting down (the module's exit hook has run) and takes no more results";

    // Registers the exit hook with Python's atexit (call once, at import).
    static void install();

    // Whether the exit hook has closed the gate.
    static bool closed();

    // For a call (the caller holds the interpreter lock) whose results could
    // no longer be delivered: false while the gate is open. Once it has
    // closed, a thread other than the one that closed it parks for good
    // here, as it would coming back from a call away; on the closing thread,
    // where later exit handlers run, true: the caller raises.
    static bool closedRefuse();

    // Runs work on a thread of its own, which the exit hook joins before the
    // interpreter finalises (once the hook has run, the thread is left to
    // itself). Work that touches Python passes the gate first. False, with
    // work not run, when no thread can be started.
    static bool releaseOffThread(std::function<void()> work);

    // A call away from Python while it lives; back() ends it. Once the gate
    // has closed, back() parks the calling thread for good, and so does the
    // constructor unless told not to: a call counted where library code holds
    // its own locks (unlockedOnDemandRun's release) parks at its first slice
    // or where it comes back instead.
    class Away {
    public:
        explicit Away(bool park_if_closed = true);
        ~Away();
        Away(const Away&) = delete;
        Away& operator=(const Away&) = delete;
        void back();

    private:
        State* m_state;
        bool m_away;  // counted: a thread of Python's own, not yet back
    };

    // Parks the calling thread for good when it is away and the gate has
    // closed; the slices of long waits call it. What the thread's wait handed
    // to threads of its own ends first (KZ::WaitInterruption::OwnThreads).
    // Inside NoParking it raises KZ::WaitInterrupted instead, once the exit
    // hook has stopped waiting.
    static void parkIfClosed();

    // Parks a thread that the interpreter is ending (a forced unwind, see
    // kz_core_python_staying_call.h) for good; it holds no interpreter lock.
    [[noreturn]] static void parkEnded();

    // While it lives, the slices of the calling thread's waits do not park
    // it: the thread holds locks of the engine (a post-processing worker's,
    // across an exchange bounded by the worker's time limit) that the
    // process's exit needs. The exit hook waits for such a call no longer
    // than for deliveries (KZ_PYTHON_EXIT_WAIT_S, or until Ctrl-C); then its
    // slices raise KZ::WaitInterrupted, which ends the wait and lets the
    // locks go, and the thread parks where it comes back.
    class NoParking {
    public:
        NoParking();
        ~NoParking();
        NoParking(const NoParking&) = delete;
        NoParking& operator=(const NoParking&) = delete;
    };

    // A pass through the gate: open() tells whether the holder may take the
    // interpreter lock; the pass counts as inside until it is destroyed.
    class Pass {
    public:
        Pass();
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        bool open() const { return m_open; }

    private:
        State* m_state;  // the gate passed, also when a fork replaced it since
        bool m_open;
    };
};

}  // namespace KZPython
