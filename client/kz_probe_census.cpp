#include "client/kz_probe_census.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

#include "Utilities/kz_fork_renewal.h"
#include "Utilities/kz_wait_interruption.h"

namespace KZ {
namespace discovery {

struct ProbeCensus::State {
    std::mutex mutex;
    std::condition_variable changed;
    size_t scans = 0;
    size_t running = 0;        // probes of every scan, the one alone included
    size_t alone_waiting = 0;  // probes waiting to run alone
    bool alone_running = false;
};

namespace {

using State = ProbeCensus::State;

State*& censusSlot()
{
    static State* slot = new State();  // never destroyed, see the header
    return slot;
}

State& census()
{
    // The inherited census is let go unread, never destroyed. The child's is
    // made in the parent as it forks, kept for the next fork until one uses it.
    static State* spare = nullptr;
    static const ForkRenewal* const renewal = new ForkRenewal(
        [] {
            if (spare == nullptr) {
                spare = new (std::nothrow) State();
            }
        },
        [] { censusSlot() = spare != nullptr ? std::exchange(spare, nullptr) : new State(); });
    static_cast<void>(renewal);
    return *censusSlot();
}

template <typename Ready>
void await(State& state, std::unique_lock<std::mutex>& lock, bool interruptible, Ready ready)
{
    if (!interruptible) {
        state.changed.wait(lock, ready);
        return;
    }
    WaitInterruption::wait(state.changed, lock, WaitInterruption::Clock::time_point::max(), ready);
}

}  // namespace

ProbeCensus::Scan::Scan() : m_state(census())
{
    const std::lock_guard<std::mutex> lock(m_state.mutex);
    ++m_state.scans;
}

ProbeCensus::Scan::~Scan()
{
    const std::lock_guard<std::mutex> lock(m_state.mutex);
    --m_state.scans;
}

ProbeCensus::Probes::Probes(size_t count, bool interruptible) : m_state(census()), m_count(count)
{
    State& state = m_state;
    std::unique_lock<std::mutex> lock(state.mutex);
    // A probe waiting to run alone goes first: windows that keep coming would
    // otherwise never leave it a moment without other probes.
    await(state, lock, interruptible, [&state] { return state.alone_waiting == 0 && !state.alone_running; });
    state.running += m_count;
}

ProbeCensus::Probes::~Probes()
{
    State& state = m_state;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.running -= m_count;
    }
    state.changed.notify_all();
}

ProbeCensus::Alone::Alone(bool interruptible) : m_state(census())
{
    State& state = m_state;
    std::unique_lock<std::mutex> lock(state.mutex);
    ++state.alone_waiting;
    try {
        await(state, lock, interruptible, [&state] { return state.running == 0 && !state.alone_running; });
    } catch (...) {
        if (!lock.owns_lock()) {
            lock.lock();  // a check raised with the lock let go
        }
        --state.alone_waiting;
        lock.unlock();
        state.changed.notify_all();
        throw;
    }
    --state.alone_waiting;
    state.alone_running = true;
    ++state.running;
}

ProbeCensus::Alone::~Alone()
{
    State& state = m_state;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.alone_running = false;
        --state.running;
    }
    state.changed.notify_all();
}

size_t ProbeCensus::scans()
{
    State& state = census();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.scans;
}

}  // namespace discovery
}  // namespace KZ
