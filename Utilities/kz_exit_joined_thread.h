#pragma once
// A thread that may outlive the call that started it (a client's receive
// thread, a WebSocket worker) but never the program's exit. The exit hook of
// the module that started it (Core/kz_core_python_shutdown_gate.h) calls
// endAll(), which asks every such thread to stop (its stop function), waits
// for each within a bound and joins it; from then on no new one starts. A
// thread still inside user code when the bound runs out is left there; where
// that code returns into the library it calls parkIfAbandoned() and parks
// for good, so that no library code runs on it while the program exits and
// destroys what that code uses.
//
// The owner joins or detaches it as a std::thread; the stop function is never
// called once the owner's join or detach has returned, so it may use the
// owner's members.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

namespace KZ {

// Raised by a start once the program's exit has ended these threads.
class ExitBegun : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ExitJoinedThread {
public:
    ExitJoinedThread() = default;

    // Runs body on a new thread; what body raises ends the thread quietly.
    // stop (which must not raise) is called at most once, by endAll on its
    // own thread, to make body return soon. Raises ExitBegun "ended by the
    // program's exit" once endAll has run, std::system_error when no thread
    // can be started.
    ExitJoinedThread(std::function<void()> body, std::function<void()> stop);

    ExitJoinedThread(ExitJoinedThread&& other) noexcept = default;
    // Joins a thread this object still holds first.
    ExitJoinedThread& operator=(ExitJoinedThread&& other);
    // Joins (detaches on the thread itself).
    ~ExitJoinedThread();

    bool joinable() const;
    std::thread::id get_id() const;
    // Waits for the thread to end; a thread that endAll gave up on (parked,
    // or parking where its user code returns) is detached instead.
    void join();
    void detach();

    // Stops every thread started here that has not been joined or ended, and
    // waits for them until wait has passed (the threads already stopping at
    // least get that); those that end in time are joined, the others are
    // given up (see parkIfAbandoned). Later starts raise ExitBegun.
    static void endAll(std::chrono::milliseconds wait);

    // On a thread that endAll gave up on, parks it for good; elsewhere returns at once.
    static void parkIfAbandoned();

    struct Record;

private:
    std::shared_ptr<Record> m_record;
};

}  // namespace KZ
