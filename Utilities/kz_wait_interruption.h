#pragma once
// Long waits on a caller's thread that the caller can end. A thread installs
// a check (a Python binding installs one that runs the signal handlers, so
// that Ctrl-C ends a wait for the network); the waits of the client library
// on that thread then go in slices of at most kSlice and run the check
// between them, without any lock of theirs held. The check ends the wait by
// throwing WaitInterrupted (or anything else), and a waiter that sees it
// leaves its object usable or closed. Threads without a check wait in one piece.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace KZ {

// What a check throws to end a wait. Deliberately not a std::exception: the
// handlers that turn failures into error reports let it through.
struct WaitInterrupted {};

class WaitInterruption {
public:
    using Clock = std::chrono::steady_clock;
    using check_t = std::function<void()>;

    static constexpr std::chrono::milliseconds kSlice{100};

    // Installs check for the calling thread while it lives (an outer one
    // comes back afterwards).
    class Scope {
    public:
        explicit Scope(check_t check);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        check_t m_check;
        const check_t* m_outer;
    };

    // Threads that a wait on the calling thread has handed its work to (a
    // server scan's probes) while it lives; the wait joins them before it
    // returns or raises. A check that never returns (a thread that parks for
    // good at the program's exit, see Core/kz_core_python_shutdown_gate.h)
    // calls ownThreadsEnd() first, so that none of them runs on while the
    // program exits.
    class OwnThreads {
    public:
        // end stops and joins the threads; it must not raise.
        explicit OwnThreads(std::function<void()> end);
        ~OwnThreads();
        OwnThreads(const OwnThreads&) = delete;
        OwnThreads& operator=(const OwnThreads&) = delete;

    private:
        friend class WaitInterruption;
        std::function<void()> m_end;
        OwnThreads* m_outer;
    };

    // Ends every OwnThreads of the calling thread, innermost first, each once.
    static void ownThreadsEnd();

    // Whether the calling thread has a check.
    static bool installed();

    // Runs the calling thread's check, if any.
    static void check();

    // Where the calling thread's next slice of a wait until deadline ends:
    // deadline itself without a check (Clock::time_point::max() for none).
    static Clock::time_point sliceEnd(Clock::time_point deadline);

    // Waits on condition until ready() holds (true) or deadline passes
    // (false), running the check between slices with lock released.
    template <typename Ready>
    static bool wait(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                     Clock::time_point deadline, Ready ready)
    {
        for (;;) {
            const Clock::time_point end = sliceEnd(deadline);
            const bool done = end == Clock::time_point::max() ? (condition.wait(lock, ready), true)
                                                              : condition.wait_until(lock, end, ready);
            if (done) {
                return true;
            }
            if (end >= deadline) {
                return false;
            }
            lock.unlock();
            check();
            lock.lock();
        }
    }
};

}  // namespace KZ
