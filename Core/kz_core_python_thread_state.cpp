#include "Core/kz_core_python_thread_state.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "Core/kz_core_python_shutdown_gate.h"
#include "Utilities/kz_fork_spare.h"

namespace KZPython {

namespace {

// Thread states of ended threads, waiting for a holder of the lock to clear them.
struct EndedStates {
    std::mutex mutex;
    std::vector<PyThreadState*> states;
    std::atomic<bool> any{false};
};

std::atomic<EndedStates*>& endedSlot()
{
    // Never destroyed: threads may end after static destruction began.
    static std::atomic<EndedStates*> slot{new EndedStates()};
    return slot;
}

// The parent's list is left alone in a forked child: its states went with
// the parent's threads, and its lock may be held by one of them. The child's
// list is made before the fork.
KZ::ForkSpare<EndedStates> g_spare_ended;

void forkPrepare()
{
    g_spare_ended.prepare();
}

void forkParent()
{
    g_spare_ended.parent();
}

void forkChildForget()
{
    EndedStates* const fresh = g_spare_ended.child();
    endedSlot().store(fresh != nullptr ? fresh : new EndedStates(), std::memory_order_release);
}

// Clears the states of ended threads; the caller holds the interpreter lock.
void endedClear()
{
    EndedStates& ended = *endedSlot().load(std::memory_order_acquire);
    if (!ended.any.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<PyThreadState*> states;
    {
        const std::lock_guard<std::mutex> lock(ended.mutex);
        states.swap(ended.states);
        ended.any.store(false, std::memory_order_release);
    }
    for (PyThreadState* state : states) {
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
    }
}

int endedClearPending(void* /*unused*/)
{
    endedClear();
    return 0;
}

// The thread state this thread made for itself, for the thread's life.
class KeptThreadState {
public:
    KeptThreadState() = default;
    KeptThreadState(const KeptThreadState&) = delete;
    KeptThreadState& operator=(const KeptThreadState&) = delete;

    ~KeptThreadState()
    {
        if (m_state == nullptr) {
            return;
        }
        const ShutdownGate::Pass pass;
        if (!pass.open()) {
            return;  // the interpreter's finalisation clears it
        }
        EndedStates& ended = *endedSlot().load(std::memory_order_acquire);
        {
            const std::lock_guard<std::mutex> lock(ended.mutex);
            ended.states.push_back(std::exchange(m_state, nullptr));
            ended.any.store(true, std::memory_order_release);
        }
        // A full queue of pending calls only delays the clearing.
        static_cast<void>(Py_AddPendingCall(&endedClearPending, nullptr));
    }

    bool made() const { return m_state != nullptr; }

    // Makes this thread's state, which then outlives every hold of the lock.
    void make()
    {
        static std::once_flag fork_handler;
        std::call_once(fork_handler, [] { ::pthread_atfork(&forkPrepare, &forkParent, &forkChildForget); });
        static_cast<void>(PyGILState_Ensure());  // a new state, counted once: this keeps it
        m_state = PyThreadState_Get();
        static_cast<void>(PyEval_SaveThread());
    }

private:
    PyThreadState* m_state = nullptr;
};

thread_local KeptThreadState t_kept;

}  // namespace

bool foreignThread()
{
    return t_kept.made();
}

InterpreterLock::InterpreterLock()
{
    if (PyGILState_GetThisThreadState() == nullptr) {
        t_kept.make();
    }
    m_state = PyGILState_Ensure();
    endedClear();
}

InterpreterLock::~InterpreterLock()
{
    PyGILState_Release(m_state);
}

}  // namespace KZPython
