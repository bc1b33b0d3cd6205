#pragma once
// Keeps core worker threads out of Python once the interpreter shuts down.
// A thread that tries to take the interpreter lock during finalisation is
// ended on the spot, in the middle of whatever it was delivering; so the
// module closes this gate from an exit hook, which first lets the deliveries
// already inside Python finish, and later deliveries are dropped.
//
// The same hook joins the release threads: work (a runtime's destruction)
// that cannot run on the thread that lets go of it, and must not outlive the
// interpreter either. A forked child starts with an open gate and no release
// threads of its own, whatever its parent's threads were doing.

#include <functional>

namespace KZPython {

class ShutdownGate {
public:
    struct State;  // defined by the gate's source only

    // Registers the exit hook with Python's atexit (call once, at import).
    static void install();

    // Runs work on a thread of its own, which the exit hook joins before the
    // interpreter finalises (once the hook has run, the thread is left to
    // itself). Work that touches Python passes the gate first. False, with
    // work not run, when no thread can be started.
    static bool releaseOffThread(std::function<void()> work);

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
