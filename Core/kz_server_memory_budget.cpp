#include "Core/kz_server_memory_budget.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

namespace KZ {

class ServerMemoryBudget::Request {
public:
    Request(uint64_t bytes, uint64_t own_bytes, Granted granted)
        : bytes(bytes), own_bytes(own_bytes), granted(std::move(granted))
    {
    }

    enum class State { Waiting, Granted, Withdrawn };

    const uint64_t bytes;
    const uint64_t own_bytes;
    Granted granted;
    State state = State::Waiting;  // under the budget's lock
};

// ---------------------------------------------------------------- Share

ServerMemoryBudget::Share::Share(std::shared_ptr<ServerMemoryBudget> budget, uint64_t bytes)
    : m_budget(std::move(budget)), m_bytes(bytes)
{
}

ServerMemoryBudget::Share::Share(Share&& other) noexcept
    : m_budget(std::move(other.m_budget)), m_bytes(std::exchange(other.m_bytes, 0))
{
}

ServerMemoryBudget::Share& ServerMemoryBudget::Share::operator=(Share&& other) noexcept
{
    if (this != &other) {
        reset();
        m_budget = std::move(other.m_budget);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void ServerMemoryBudget::Share::merge(Share&& other)
{
    if (other.m_bytes == 0) {
        other.reset();
        return;
    }
    if (m_bytes == 0) {
        *this = std::move(other);
        return;
    }
    m_bytes += std::exchange(other.m_bytes, 0);
    other.m_budget.reset();
}

void ServerMemoryBudget::Share::reset() noexcept
{
    if (m_budget && m_bytes > 0) {
        m_budget->give(m_bytes);
    }
    m_bytes = 0;
    m_budget.reset();
}

// ---------------------------------------------------------------- budget

std::shared_ptr<ServerMemoryBudget> ServerMemoryBudget::create(uint64_t limit)
{
    return std::shared_ptr<ServerMemoryBudget>(new ServerMemoryBudget(limit));
}

uint64_t ServerMemoryBudget::held() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

ServerMemoryBudget::Share ServerMemoryBudget::add(uint64_t bytes)
{
    if (bytes == 0) {
        return Share();
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_held += bytes;
    return Share(shared_from_this(), bytes);
}

bool ServerMemoryBudget::admissible(uint64_t bytes, uint64_t parked) const
{
    // Everything held is parked: nothing comes back before a take, so this
    // one goes in whatever its size.
    return (bytes <= m_limit && m_held <= m_limit - bytes) || m_held <= parked;
}

bool ServerMemoryBudget::takeNowLocked(uint64_t bytes, uint64_t own_bytes, Share& taken)
{
    if (bytes == 0) {
        return true;
    }
    if (!m_line.empty() || !admissible(bytes, own_bytes)) {
        return false;
    }
    m_held += bytes;
    taken = Share(shared_from_this(), bytes);
    return true;
}

bool ServerMemoryBudget::take(uint64_t bytes, uint64_t own_bytes, Share* share, Granted granted,
                              std::shared_ptr<Request>* request)
{
    Grants grants;
    Share taken;  // handed out with no lock held: *share may hold bytes to give back
    bool waits = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!takeNowLocked(bytes, own_bytes, taken)) {
            // A stopping server still lets in what fits (frames it has
            // received get their results), but nothing waits any more.
            if (m_closed) {
                return false;
            }
            *request = std::make_shared<Request>(bytes, own_bytes, std::move(granted));
            // The rest of a frame goes before frames not yet begun, and the
            // frame furthest along first: frames are finished one at a time
            // rather than all begun together, each holding part of the limit.
            const auto behind = std::find_if(m_line.begin(), m_line.end(), [own_bytes](const auto& waiting) {
                return waiting->own_bytes < own_bytes;
            });
            m_line.insert(behind, *request);
            m_parked += own_bytes;
            // What this one parks may let the head in.
            grantReady(grants);
            waits = true;
        }
    }
    if (waits) {
        hand(grants);
        return false;
    }
    *share = std::move(taken);
    return true;
}

bool ServerMemoryBudget::withdraw(const std::shared_ptr<Request>& request)
{
    Grants grants;
    Granted dropped;  // goes with no lock held, like a close's
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!request || request->state == Request::State::Withdrawn) {
            return true;
        }
        if (request->state == Request::State::Granted) {
            return false;
        }
        request->state = Request::State::Withdrawn;
        dropped = std::move(request->granted);
        m_line.erase(std::find(m_line.begin(), m_line.end(), request));
        m_parked -= request->own_bytes;
        // Those behind it may go now.
        grantReady(grants);
    }
    hand(grants);
    return true;
}

bool ServerMemoryBudget::takeWaiting(uint64_t bytes, uint64_t own_bytes, Share* share,
                                     const std::function<bool()>& gone, std::chrono::milliseconds slice)
{
    struct Handoff {
        std::mutex mutex;
        std::condition_variable arrived;
        bool done = false;
        Share share;
    };
    {
        // Most takes fit at once: no hand-off is made for them.
        Share taken;
        bool now = false;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            now = takeNowLocked(bytes, own_bytes, taken);
        }
        if (now) {
            *share = std::move(taken);
            return true;
        }
    }
    const auto handoff = std::make_shared<Handoff>();
    std::shared_ptr<Request> request;
    const Granted granted = [handoff](Share&& given) {
        {
            const std::lock_guard<std::mutex> lock(handoff->mutex);
            handoff->share = std::move(given);
            handoff->done = true;
        }
        handoff->arrived.notify_all();
    };
    if (take(bytes, own_bytes, share, granted, &request)) {
        return true;
    }
    if (!request) {
        return false;  // closed
    }
    std::unique_lock<std::mutex> lock(handoff->mutex);
    for (;;) {
        if (handoff->arrived.wait_for(lock, slice, [&handoff] { return handoff->done; })) {
            *share = std::move(handoff->share);
            return true;
        }
        lock.unlock();
        const bool left = gone();
        if (left || !waiting(request)) {
            if (withdraw(request)) {
                return false;  // the taker left, or the budget closed
            }
            // Granted since the slice ended: a taker that is still there
            // keeps the share; one that left gives it back with the hand-off.
            lock.lock();
            handoff->arrived.wait(lock, [&handoff] { return handoff->done; });
            if (left) {
                return false;
            }
            *share = std::move(handoff->share);
            return true;
        }
        lock.lock();
    }
}

bool ServerMemoryBudget::waiting(const std::shared_ptr<Request>& request) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return request->state == Request::State::Waiting;
}

void ServerMemoryBudget::close()
{
    // A waiting taker may hold its request while the request's callback
    // holds the taker: the callbacks go now, or the two keep each other.
    std::deque<Granted> dropped;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        for (const auto& request : m_line) {
            request->state = Request::State::Withdrawn;
            dropped.push_back(std::move(request->granted));
        }
        m_line.clear();
        m_parked = 0;
    }
    // Dropped here, with no lock held.
}

void ServerMemoryBudget::give(uint64_t bytes) noexcept
{
    Grants grants;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_held -= std::min(bytes, m_held);
        grantReady(grants);
    }
    hand(grants);
}

void ServerMemoryBudget::grantReady(Grants& grants)
{
    while (!m_line.empty()) {
        const std::shared_ptr<Request>& head = m_line.front();
        if (!admissible(head->bytes, m_parked)) {
            return;
        }
        m_parked -= head->own_bytes;
        m_held += head->bytes;
        head->state = Request::State::Granted;
        grants.emplace_back(std::move(head->granted), Share(shared_from_this(), head->bytes));
        m_line.pop_front();
    }
}

void ServerMemoryBudget::hand(Grants& grants) noexcept
{
    for (auto& grant : grants) {
        try {
            grant.first(std::move(grant.second));
        } catch (...) {
            // A share that could not be handed on goes back with the grant.
        }
    }
    grants.clear();
}

}  // namespace KZ
