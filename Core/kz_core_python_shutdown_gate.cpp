#include "Core/kz_core_python_shutdown_gate.h"

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Core/kz_core_python_exit_deadline.h"
#include "Core/kz_core_python_thread_state.h"
#include "Utilities/kz_exit_joined_thread.h"
#include "Utilities/kz_fork_spare.h"
#include "Utilities/kz_wait_interruption.h"

namespace py = pybind11;

namespace KZPython {

namespace {

struct ReleaseThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
};

}  // namespace

// The gate of this process's interpreter (one per loaded module copy).
struct ShutdownGate::State {
    std::mutex mutex;
    std::condition_variable idle;
    bool closed = false;
    bool joined = false;  // the exit hook has taken the release threads
    int inside = 0;
    // Calls away from Python, parked ones included: counted without the
    // mutex, so that calls on many threads do not meet here while it is open.
    std::atomic<int> away{0};
    int parked = 0;
    std::atomic<bool> closing{false};  // closed, readable without the mutex
    // The exit hook's wait has ended (its time ran out, or Ctrl-C): calls
    // away that may not park (NoParking) end their waits at their next slice.
    std::atomic<bool> waits_end{false};
    std::thread::id closer;            // the thread that closed the gate, which never parks
    std::vector<ReleaseThread> releases;
};

namespace {

using GateState = ShutdownGate::State;

std::atomic<GateState*>& stateSlot()
{
    // Never destroyed: worker threads may pass after static destruction began.
    static std::atomic<GateState*> slot{new GateState()};
    return slot;
}

GateState& gate()
{
    return *stateSlot().load(std::memory_order_acquire);
}

// A forked child has none of its parent's threads: the passes counted inside
// and the release threads are not there, and the state's lock may be held by
// one of them. The child starts afresh, with a state made before the fork,
// and leaves the inherited state alone.
KZ::ForkSpare<GateState> g_spare_state;

void forkPrepare()
{
    g_spare_state.prepare();
}

void forkParent()
{
    g_spare_state.parent();
}

void forkChildReset()
{
    GateState* const fresh = g_spare_state.child();
    stateSlot().store(fresh != nullptr ? fresh : new GateState(), std::memory_order_release);
}

// Whether the calling thread is inside a call away from Python.
thread_local bool t_away = false;

// How many NoParking scopes the calling thread is in.
thread_local int t_no_parking = 0;

// The thread that closed the gate (none while it is open).
std::thread::id closerOf(GateState& state)
{
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.closer;
}

[[noreturn]] void parkForGood(GateState& state, std::unique_lock<std::mutex>& lock)
{
    ++state.parked;
    state.idle.notify_all();
    for (;;) {
        state.idle.wait(lock);
    }
}

// How long the exit hook waits for deliveries inside Python:
// KZ_PYTHON_EXIT_WAIT_S seconds, default 5 (a value that is not a
// non-negative number counts as the default).
std::chrono::milliseconds exitDeliveryWait()
{
    constexpr double kDefaultSeconds = 5.0;
    double seconds = kDefaultSeconds;
    if (const char* const text = std::getenv("KZ_PYTHON_EXIT_WAIT_S")) {
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        if (end != text && *end == '\0' && value >= 0.0 && value <= 86400.0) {
            seconds = value;
        }
    }
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0));
}

// Runs the signal handlers from the exit hook's thread, which has given the
// interpreter lock up as `python`: true when one raised (Ctrl-C); its
// exception stays set, to be raised once the hook is done.
bool exitSignalRaised(PyThreadState* python)
{
    PyEval_RestoreThread(python);
    const bool raised = PyErr_CheckSignals() != 0;
    static_cast<void>(PyEval_SaveThread());
    return raised;
}

// Once the hook holds the interpreter lock again, every call that looked at
// the gate before it closed and let the lock go since (unlockedOnDemandRun's
// release, counted before it lets go) is counted: the hook waits for those
// to park too, at their first slice or where they come back, until Ctrl-C.
// True when Ctrl-C ended the wait (its exception is set).
bool lateCallsAwayWait(GateState& state, std::chrono::milliseconds signal_slice)
{
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (state.away.load() == state.parked) {
            return false;
        }
    }
    PyThreadState* const python = PyEval_SaveThread();
    bool interrupted = false;
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        auto next_signal_check = std::chrono::steady_clock::now() + signal_slice;
        while (state.away.load() != state.parked) {
            if (std::chrono::steady_clock::now() >= next_signal_check) {
                lock.unlock();
                interrupted = exitSignalRaised(python);
                lock.lock();
                if (interrupted) {
                    state.waits_end = true;
                    break;
                }
                next_signal_check = std::chrono::steady_clock::now() + signal_slice;
                continue;
            }
            state.idle.wait_for(lock, std::chrono::milliseconds(10));
        }
    }
    PyEval_RestoreThread(python);
    return interrupted;
}

void close()
{
    constexpr auto kSignalSlice = std::chrono::milliseconds(100);
    // One wait for the program's whole exit, whichever module's hook runs
    // first; Ctrl-C during an earlier hook's wait ended it for this one too.
    const ProgramExitWait program_wait = programExitWait(exitDeliveryWait());
    const auto deadline = program_wait.end;
    // The exit hook's thread never parks, so its lock goes by plain calls
    // that no gate counts.
    PyThreadState* const python = PyEval_SaveThread();
    GateState& state = gate();
    auto next_signal_check = std::chrono::steady_clock::now() + kSignalSlice;
    bool interrupted = false;
    bool left_inside = false;  // deliveries stayed inside Python past the wait
    std::vector<ReleaseThread> releases;
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.closed = true;
        state.closer = std::this_thread::get_id();
        state.closing = true;
        if (program_wait.interrupted) {
            // This hook leaves what it would leave had Ctrl-C come in its own wait.
            state.waits_end = true;
        }
        // A call that comes back while the gate closes may not notify: the wait looks again now and then.
        while (!program_wait.interrupted && !(state.inside == 0 && state.away.load() == state.parked)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                // The exit wait bounds the calls away that hold engine locks
                // too (a Postprocess.forward exchange): they end their waits
                // at their next slice and park where they come back.
                state.waits_end = true;
            }
            // A delivery that has not returned by now may never return (its
            // callback blocked for good): it stays where it is. Calls away
            // are waited for while none is inside: they park at their next slice.
            if (state.inside > 0 && now >= deadline) {
                left_inside = true;
                break;
            }
            if (now >= next_signal_check) {
                lock.unlock();
                interrupted = exitSignalRaised(python);
                lock.lock();
                next_signal_check = std::chrono::steady_clock::now() + kSignalSlice;
                if (interrupted) {
                    // The program exits now: calls away that hold engine locks
                    // let them go at their next slice, as they would at the time-out.
                    state.waits_end = true;
                    break;
                }
                continue;
            }
            state.idle.wait_for(lock, std::chrono::milliseconds(10));
        }
        // Releases are started by deliveries, and none passes any more.
        state.joined = true;
        releases.swap(state.releases);
    }
    // The threads that the module's objects started and that may outlive
    // them (a client's receive thread, a WebSocket worker) end now, within
    // the exit wait (at least a moment to wind down, and no more once Ctrl-C
    // ended the wait): none runs library code once the program goes on to
    // exit. One still inside a user callback parks where the callback returns.
    const bool wait_ended = interrupted || program_wait.interrupted;
    constexpr auto kLeastThreadWait = std::chrono::milliseconds(1000);
    const auto thread_wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    KZ::ExitJoinedThread::endAll(wait_ended ? kLeastThreadWait : std::max(thread_wait, kLeastThreadWait));
    for (ReleaseThread& release : releases) {
        // A release that waits for a delivery left inside Python never ends:
        // once the hook stopped waiting, only the releases already done are joined.
        if ((wait_ended || left_inside) && !release.ended->load()) {
            release.thread.detach();
        } else {
            release.thread.join();
        }
    }
    PyEval_RestoreThread(python);
    if (!wait_ended && !left_inside) {
        interrupted = lateCallsAwayWait(state, kSignalSlice);
    }
    if (interrupted) {
        programExitWaitInterrupted();  // the later hooks of the program's exit do not wait either
        throw py::error_already_set();  // the handler's exception (KeyboardInterrupt), set above
    }
}

}  // namespace

void ShutdownGate::install()
{
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { ::pthread_atfork(&forkPrepare, &forkParent, &forkChildReset); });
    py::module_::import("atexit").attr("register")(py::cpp_function(&close, py::name("result_delivery_close")));
}

bool ShutdownGate::closed()
{
    return gate().closing.load();
}

bool ShutdownGate::closedRefuse()
{
    if (!closed()) {
        return false;
    }
    // A call away that comes straight back: it parks for good on any thread
    // but the one that closed the gate.
    PyThreadState* const python = PyEval_SaveThread();
    Away away;
    away.back();
    PyEval_RestoreThread(python);
    return true;
}

bool ShutdownGate::releaseOffThread(std::function<void()> work)
{
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    try {
        thread = std::thread([work = std::move(work), ended]() mutable {
            work();
            work = nullptr;  // what it holds goes on this thread too
            ended->store(true);
        });
    } catch (const std::system_error&) {
        return false;
    }
    GateState& state = gate();
    std::vector<ReleaseThread> finished;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (state.joined) {
            thread.detach();
            return true;
        }
        // Threads that have ended are joined here, so that they do not pile up.
        const auto running = std::stable_partition(state.releases.begin(), state.releases.end(),
                                                   [](const ReleaseThread& release) { return !release.ended->load(); });
        std::move(running, state.releases.end(), std::back_inserter(finished));
        state.releases.erase(running, state.releases.end());
        state.releases.push_back(ReleaseThread{std::move(thread), std::move(ended)});
    }
    for (ReleaseThread& release : finished) {
        release.thread.join();
    }
    return true;
}

ShutdownGate::Away::Away(bool park_if_closed) : m_state(&gate()), m_away(!foreignThread())
{
    // The engine's and the client's own threads pass the gate instead, and
    // finish what they do: parking one could hold up the frames that others wait for.
    if (!m_away) {
        return;
    }
    ++m_state->away;
    t_away = true;
    // A call that begins once the exit hook has closed the gate never runs:
    // the hook may already have seen every call away parked, and the program
    // then goes on to exit and destroys what library code uses. The count
    // comes before this look and the hook closes before it counts, so one
    // of the two always sees the other.
    if (park_if_closed && m_state->closing.load()) {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        if (std::this_thread::get_id() != m_state->closer) {
            parkForGood(*m_state, lock);
        }
    }
}

ShutdownGate::Away::~Away()
{
    if (m_away) {
        back();
    }
}

void ShutdownGate::Away::back()
{
    if (!m_away) {
        return;
    }
    m_away = false;
    t_away = false;
    if (!m_state->closing.load()) {
        --m_state->away;
        return;
    }
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (std::this_thread::get_id() != m_state->closer) {
        parkForGood(*m_state, lock);
    }
    --m_state->away;
    m_state->idle.notify_all();
}

void ShutdownGate::parkIfClosed()
{
    GateState& state = gate();
    if (!t_away || !state.closing.load()) {
        return;
    }
    if (t_no_parking > 0) {
        // Parking here would keep an engine lock that the exit needs: once
        // the exit hook stops waiting, the wait ends instead, and the thread
        // parks where its call comes back.
        if (state.waits_end.load() && std::this_thread::get_id() != closerOf(state)) {
            throw KZ::WaitInterrupted();
        }
        return;
    }
    if (std::this_thread::get_id() == closerOf(state)) {
        return;
    }
    // What the wait handed to threads of its own (a scan's probes) ends
    // first: nothing of it runs on while the program exits.
    KZ::WaitInterruption::ownThreadsEnd();
    std::unique_lock<std::mutex> lock(state.mutex);
    parkForGood(state, lock);
}

void ShutdownGate::parkEnded()
{
    // Its own lock and condition: nobody wakes it, and it counts for no wait.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        never.wait(lock);
    }
}

ShutdownGate::NoParking::NoParking()
{
    ++t_no_parking;
}

ShutdownGate::NoParking::~NoParking()
{
    --t_no_parking;
}

ShutdownGate::Pass::Pass() : m_state(&gate())
{
    GateState& state = *m_state;
    const std::lock_guard<std::mutex> lock(state.mutex);
    m_open = !state.closed && !_Py_IsFinalizing();
    if (m_open) {
        ++state.inside;
    }
}

ShutdownGate::Pass::~Pass()
{
    if (!m_open) {
        return;
    }
    GateState& state = *m_state;
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.inside == 0) {
        state.idle.notify_all();
    }
}

}  // namespace KZPython
