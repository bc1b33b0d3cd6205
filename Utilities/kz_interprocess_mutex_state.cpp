#include "Utilities/kz_interprocess_mutex_state.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "Utilities/kz_fork_guard.h"

namespace KZ {
namespace detail {

namespace {

// Every state of the process, for the fork handlers. Never destroyed: a
// thread that ends after the statics are gone may still release its locks.
class StateRegistry {
public:
    static StateRegistry& instance()
    {
        static StateRegistry* const registry = [] {
            forkGuardInstall();
            return new StateRegistry();
        }();
        return *registry;
    }

    void add(InterprocessMutexState* state)
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_states.push_back(state);
    }

    void remove(InterprocessMutexState* state)
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_states.erase(std::remove(m_states.begin(), m_states.end(), state), m_states.end());
    }

    void forkPrepare() { m_lock.lock(); }
    void forkParent() { m_lock.unlock(); }
    void forkChild()
    {
        for (InterprocessMutexState* state : m_states) {
            state->forkChildReset();
        }
        m_lock.unlock();
    }

private:
    StateRegistry() = default;

    std::mutex m_lock;
    std::vector<InterprocessMutexState*> m_states;
};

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

InterprocessMutexState::InterprocessMutexState(const std::string& name_, int fd_) : name(name_), fd(fd_)
{
    StateRegistry::instance().add(this);
}

InterprocessMutexState::~InterprocessMutexState()
{
    StateRegistry::instance().remove(this);
    if (fd != -1) {
        ::close(fd);
    }
}

void InterprocessMutexState::forkChildReset()
{
    // The child's copy of the parent's description: closing it leaves the
    // parent's lock alone, and nothing of the child keeps it alive.
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
    // The old turn may be locked, or waited on, by threads the child does not have.
    static_cast<void>(turn.release());
    turn = std::make_unique<Turn>();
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
        result = ::flock(state.fd, LOCK_UN);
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
    StateRegistry::instance().forkPrepare();
}

void interprocessMutexesForkParent()
{
    StateRegistry::instance().forkParent();
}

void interprocessMutexesForkChild()
{
    StateRegistry::instance().forkChild();
}

}  // namespace detail
}  // namespace KZ
