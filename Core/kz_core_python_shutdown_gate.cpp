#include "Core/kz_core_python_shutdown_gate.h"

#include <pybind11/pybind11.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
// one of them. The child starts afresh and leaves the inherited state alone.
void forkChildReset()
{
    stateSlot().store(new GateState(), std::memory_order_release);
}

void close()
{
    py::gil_scoped_release unlocked;
    GateState& state = gate();
    std::vector<ReleaseThread> releases;
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.closed = true;
        state.idle.wait(lock, [&state] { return state.inside == 0; });
        // Releases are started by deliveries, and none passes any more.
        state.joined = true;
        releases.swap(state.releases);
    }
    for (ReleaseThread& release : releases) {
        release.thread.join();
    }
}

}  // namespace

void ShutdownGate::install()
{
    static std::once_flag fork_handler;
    std::call_once(fork_handler, [] { ::pthread_atfork(nullptr, nullptr, &forkChildReset); });
    py::module_::import("atexit").attr("register")(py::cpp_function(&close));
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
