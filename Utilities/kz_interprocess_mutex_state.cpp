#include "Utilities/kz_interprocess_mutex_state.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "Utilities/kz_fork_guard.h"

namespace KZ {
namespace detail {

namespace {

// Every state of the process, for the fork handlers: a list through the
// states themselves under one lock, both constant-initialised and never
// destroyed, so that states made or ended at any time (a thread that ends
// after the statics, a fork before the first state) find them in place.
std::mutex g_states_lock;
InterprocessMutexState* g_states = nullptr;

// The locks the calling thread holds; released when the thread ends.
class ThreadHolds {
public:
    ~ThreadHolds()
    {
        for (const std::shared_ptr<InterprocessMutexState>& state : m_states) {
            static_cast<void>(releaseByCaller(*state));
        }
    }

    void remember(const std::shared_ptr<InterprocessMutexState>& state) { m_states.push_back(state); }

    void forget(const InterprocessMutexState& state)
    {
        const auto found = std::find_if(m_states.begin(), m_states.end(),
                                        [&](const auto& held) { return held.get() == &state; });
        if (found != m_states.end()) {
            m_states.erase(found);
        }
    }

private:
    std::vector<std::shared_ptr<InterprocessMutexState>> m_states;
};

ThreadHolds& threadHolds()
{
    thread_local ThreadHolds holds;
    return holds;
}

}  // namespace

InterprocessMutexState::InterprocessMutexState(const std::string& name_, LockDescriptor descriptor_)
    : name(name_), descriptor(std::move(descriptor_))
{
    forkGuardInstall();
    const std::lock_guard<std::mutex> guard(g_states_lock);
    m_next = g_states;
    if (m_next != nullptr) {
        m_next->m_previous = this;
    }
    g_states = this;
}

InterprocessMutexState::~InterprocessMutexState()
{
    {
        const std::lock_guard<std::mutex> guard(g_states_lock);
        (m_previous != nullptr ? m_previous->m_next : g_states) = m_next;
        if (m_next != nullptr) {
            m_next->m_previous = m_previous;
        }
    }
}

void InterprocessMutexState::forkChildReset()
{
    // The old turn may be locked, or waited on, by threads the child does not
    // have: a fresh one is made in its place, never destroyed (nor allocated:
    // another thread of the parent may have held the allocator's lock).
    new (turn.get()) Turn();
}

void threadHoldRemember(const std::shared_ptr<InterprocessMutexState>& state)
{
    threadHolds().remember(state);
}

void threadHoldForget(const InterprocessMutexState& state)
{
    threadHolds().forget(state);
}

int releaseByCaller(InterprocessMutexState& state)
{
    InterprocessMutexState::Turn& turn = *state.turn;
    const std::lock_guard<std::mutex> guard(turn.lock);
    if (!turn.held || ::pthread_equal(turn.holder, ::pthread_self()) == 0) {
        return EPERM;
    }
    int result = 0;
    do {
        result = ::flock(state.descriptor.get(), LOCK_UN);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return errno;
    }
    turn.held = false;
    turn.busy = false;
    turn.freed.notify_one();
    return 0;
}

void interprocessMutexesForkPrepare()
{
    g_states_lock.lock();
}

void interprocessMutexesForkParent()
{
    g_states_lock.unlock();
}

void interprocessMutexesForkChild()
{
    for (InterprocessMutexState* state = g_states; state != nullptr; state = state->m_next) {
        state->forkChildReset();
    }
    g_states_lock.unlock();
}

}  // namespace detail
}  // namespace KZ
