#pragma once
// Keeps core worker threads out of Python once the interpreter shuts down.
// A thread that tries to take the interpreter lock during finalisation is
// ended on the spot, in the middle of whatever it was delivering; so the
// module closes this gate from an exit hook, which first lets the deliveries
// already inside Python finish, and later deliveries are dropped.

namespace KZPython {

class ShutdownGate {
public:
    // Registers the exit hook with Python's atexit (call once, at import).
    static void install();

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
        bool m_open;
    };
};

}  // namespace KZPython
