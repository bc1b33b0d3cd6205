#include "client/kz_name_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "Utilities/kz_fork_renewal.h"
#include "Utilities/kz_thread_name.h"
#include "Utilities/kz_wait_interruption.h"

namespace KZ {

namespace {

// One name being looked up, shared by its waiters and its thread.
struct Lookup {
    explicit Lookup(std::string looked_up) : name(std::move(looked_up)) {}

    const std::string name;
    std::condition_variable answered;
    size_t waiters = 0;
    bool started = false;
    bool done = false;
    std::vector<std::string> addresses;
    std::exception_ptr failure;
};

using LookupPtr = std::shared_ptr<Lookup>;

}  // namespace

struct NameResolver::State {
    State(lookup_t run, Limits bounds) : lookup(std::move(run)), limits(bounds) {}

    const lookup_t lookup;
    const Limits limits;
    std::mutex mutex;
    std::condition_variable work;
    std::deque<LookupPtr> queue;            // not begun, each with a waiter
    std::map<std::string, LookupPtr> open;  // queued or under way, by name
    size_t threads = 0;
    size_t idle = 0;    // threads waiting for a look-up
    size_t waited = 0;  // look-ups under way that someone waits for
};

namespace {

using State = NameResolver::State;

// How often a waiter looks whether its queued look-up may begin.
constexpr std::chrono::milliseconds kLookAgain{250};

std::vector<std::string> systemLookup(const std::string& name)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (status == EAI_SYSTEM) {
        // Could not ask (no descriptor for the name server, say): not "no such name".
        throw std::system_error(errno, std::system_category(), "Looking up " + name);
    }
    if (status == EAI_MEMORY) {
        throw std::system_error(ENOMEM, std::system_category(), "Looking up " + name);
    }
    if (status != 0) {
        return {};
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, &::freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) {
            continue;
        }
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
            addresses.emplace_back(text);
        }
    }
    return addresses;
}

void serve(const std::shared_ptr<State>& state);

// Starts threads for the queued look-ups that may begin now and that no idle
// thread will take; the caller holds the state's lock.
void dispatch(const std::shared_ptr<State>& state)
{
    const size_t room = state->limits.waited > state->waited ? state->limits.waited - state->waited : 0;
    const size_t startable = std::min(state->queue.size(), room);
    if (startable == 0) {
        return;
    }
    state->work.notify_all();
    for (size_t wanted = startable > state->idle ? startable - state->idle : 0;
         wanted > 0 && state->threads < state->limits.threads; --wanted) {
        try {
            std::thread([state] { serve(state); }).detach();
        } catch (const std::system_error&) {
            return;  // the threads there are serve the queue
        }
        ++state->threads;
        ++state->idle;  // until it takes a look-up
    }
}

// The loop of one resolver thread: looks up queued names until none came for
// the idle time. After a look-up it touches only the state it holds.
void serve(const std::shared_ptr<State>& state)
{
    threadNameSet("KZResolver");
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        const auto may_start = [&state] { return !state->queue.empty() && state->waited < state->limits.waited; };
        if (!state->work.wait_for(lock, state->limits.idle, may_start)) {
            --state->idle;
            --state->threads;
            return;
        }
        --state->idle;
        const LookupPtr lookup = state->queue.front();
        state->queue.pop_front();
        lookup->started = true;
        ++state->waited;
        lock.unlock();
        std::vector<std::string> addresses;
        std::exception_ptr failure;
        try {
            addresses = state->lookup(lookup->name);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        lookup->done = true;
        lookup->addresses = std::move(addresses);
        lookup->failure = failure;
        if (lookup->waiters > 0) {
            --state->waited;
        }
        const auto entry = state->open.find(lookup->name);
        if (entry != state->open.end() && entry->second == lookup) {
            state->open.erase(entry);
        }
        lookup->answered.notify_all();
        ++state->idle;
    }
}

// Threads under way with look-ups that nobody waits for; the caller holds the lock.
size_t abandonedCount(const State& state)
{
    const size_t running = state.threads - state.idle;
    return running > state.waited ? running - state.waited : 0;
}

// Whether a look-up not yet begun can only begin once an abandoned one ends:
// no thread is idle or may be added, and none runs a look-up someone waits
// for. The caller holds the lock.
bool starvedByAbandoned(const State& state)
{
    return state.threads >= state.limits.threads && state.idle == 0 && state.waited == 0;
}

// A waiter leaves a look-up it no longer waits for; the caller holds the lock.
void leave(const std::shared_ptr<State>& state, const LookupPtr& lookup)
{
    if (--lookup->waiters > 0 || lookup->done) {
        return;
    }
    if (!lookup->started) {
        // Never begun: dropped, so no thread ever takes it.
        state->queue.erase(std::find(state->queue.begin(), state->queue.end(), lookup));
        state->open.erase(lookup->name);
        return;
    }
    // Under way: it ends on its thread and no longer counts as waited for.
    // No look-up starts in its place here: the waiters of the same scan leave
    // one after another, and theirs would start in turn; those still waited
    // for start at their waiters' next look (see resolve).
    --state->waited;
}

// Resolvers replaced in a forked child: their threads are the parent's, and
// their locks may be held by one of those. Kept, never destroyed.
std::vector<std::shared_ptr<State>>& forgottenStates()
{
    static auto* const forgotten = new std::vector<std::shared_ptr<State>>();
    return *forgotten;
}

NameResolver*& systemSlot()
{
    static NameResolver* slot = nullptr;
    return slot;
}

}  // namespace

NameResolver::NameResolver(lookup_t lookup, Limits limits) : m_state(std::make_shared<State>(std::move(lookup), limits))
{
}

NameResolver& NameResolver::system()
{
    static NameResolver* const resolver = [] {
        // Never destroyed: its threads may end their look-ups while the process exits.
        auto* const made = new NameResolver(&systemLookup, kSystemLimits);
        systemSlot() = made;
        // The child's state, and room to keep the inherited one, are made in
        // the parent as it forks: the child only moves them in place. The
        // spare is kept for the next fork until one uses it.
        static auto* const spare = new std::shared_ptr<State>();
        static const ForkRenewal* const renewal = new ForkRenewal(
            [] {
                try {
                    forgottenStates().reserve(forgottenStates().size() + 1);
                    if (!*spare) {
                        *spare = std::make_shared<State>(&systemLookup, kSystemLimits);
                    }
                } catch (...) {
                    // The child makes what is missing.
                }
            },
            [] {
                NameResolver& inherited = *systemSlot();
                forgottenStates().push_back(std::move(inherited.m_state));
                inherited.m_state = *spare ? std::move(*spare) : std::make_shared<State>(&systemLookup, kSystemLimits);
            });
        static_cast<void>(renewal);
        return made;
    }();
    return *resolver;
}

std::vector<std::string> NameResolver::resolve(const std::string& name)
{
    const std::shared_ptr<State> state = m_state;
    std::unique_lock<std::mutex> lock(state->mutex);
    LookupPtr& entry = state->open[name];
    if (!entry) {
        entry = std::make_shared<Lookup>(name);
        state->queue.push_back(entry);
    }
    const LookupPtr lookup = entry;
    if (lookup->waiters++ == 0 && lookup->started) {
        ++state->waited;  // an abandoned look-up under way is waited for again
    }
    dispatch(state);
    if (state->threads == 0) {
        leave(state, lookup);
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "No thread to look up " + name);
    }
    try {
        // Now and then the waiter looks whether its look-up may begin (room
        // made by look-ups that others left), after its check has run. While
        // only the end of an abandoned look-up could let it begin, the busy
        // clock runs.
        std::optional<WaitInterruption::Clock::time_point> starved_since;
        for (;;) {
            const auto now = WaitInterruption::Clock::now();
            if (!lookup->started && starvedByAbandoned(*state)) {
                starved_since = starved_since.value_or(now);
            } else {
                starved_since.reset();
            }
            if (starved_since && now - *starved_since >= state->limits.busy) {
                const size_t abandoned = abandonedCount(*state);
                leave(state, lookup);
                throw NameServiceBusy("Looking up " + name + ": name service busy: " + std::to_string(abandoned) +
                                      " earlier look-ups still waiting for an answer");
            }
            auto until = now + kLookAgain;
            if (starved_since) {
                until = std::min(until, *starved_since + state->limits.busy);
            }
            if (WaitInterruption::wait(lookup->answered, lock, until, [&lookup] { return lookup->done; })) {
                break;
            }
            lock.unlock();
            WaitInterruption::check();
            lock.lock();
            dispatch(state);
        }
    } catch (const NameServiceBusy&) {
        throw;  // left already
    } catch (...) {
        if (!lock.owns_lock()) {
            lock.lock();  // a check raised with the lock let go
        }
        leave(state, lookup);
        throw;
    }
    leave(state, lookup);
    if (lookup->failure) {
        std::rethrow_exception(lookup->failure);
    }
    return lookup->addresses;
}

size_t NameResolver::threads() const
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->threads;
}

}  // namespace KZ
