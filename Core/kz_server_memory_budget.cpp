#include "Core/kz_server_memory_budget.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <tuple>
#include <utility>
#include <vector>

#include "Core/kz_server_peer_key.h"
#include "Utilities/kz_process_shared.h"

namespace KZ {

class ServerMemoryBudget::Request {
public:
    Request(uint64_t bytes, uint64_t own_bytes, Granted granted, PeerState* peer, ServerMemoryBudget& through,
            Keeping keeping, Taker taker)
        : bytes(bytes), own_bytes(own_bytes), granted(std::move(granted)), peer(peer), through(&through),
          owner(through.weak_from_this()), keeping(keeping), taker(taker)
    {
    }

    enum class State { Waiting, Granted, Withdrawn };

    const uint64_t bytes;
    const uint64_t own_bytes;
    Granted granted;
    PeerState* const peer;
    // The budget it was made through: its close ends the wait, and its
    // share is of that budget (owner is empty once that budget is going).
    const ServerMemoryBudget* const through;
    const std::weak_ptr<ServerMemoryBudget> owner;
    const Keeping keeping;
    const Taker taker;
    // Under the budget's lock:
    State state = State::Waiting;
    bool promised = false;  // in the server's line (its peer had room), else in its peer's
};

// What one peer address holds and waits for (under the budget's lock).
struct ServerMemoryBudget::PeerState {
    explicit PeerState(std::string address) : address(std::move(address)) {}

    const std::string address;
    uint64_t held = 0;
    // Of held, its kept shares: back only when what keeps them goes.
    uint64_t kept = 0;
    // The bytes of its requests in the server's line: its share holds room for them.
    uint64_t promised = 0;
    // The own bytes of its frames waiting in either line.
    uint64_t parked = 0;
    uint64_t handles = 0;
    uint64_t requests = 0;  // waiting, in either line
    Line line;              // waiting for room in its share
    // Its line's head waits for another peer to be back within its share.
    bool past_share_waiting = false;
};

// What every budget sharing one holds and waits for.
struct ServerMemoryBudget::Shared {
    Shared(uint64_t limit, uint64_t peer_limit, uint64_t stream_kept_limit)
        : limit(limit), peer_limit(std::min(limit, peer_limit)), kept_limit(limit / kKeptPartsOfLimit),
          peer_kept_limit(std::min(this->peer_limit, kept_limit / kKeptAddresses)),
          stream_kept_limit(stream_kept_limit)
    {
    }

    const uint64_t limit;
    const uint64_t peer_limit;
    // What the streams of all peers keep, of one address, and of one stream.
    const uint64_t kept_limit;
    const uint64_t peer_kept_limit;
    const uint64_t stream_kept_limit;
    std::mutex mutex;
    // Under the lock:
    uint64_t held = 0;
    // What is held, each peer counted at most at its share: what the
    // server's line is let in by.
    uint64_t within_shares = 0;
    // The own bytes of the frames waiting in every line: held, but back only
    // after a take; and those of the requests waiting.
    uint64_t parked = 0;
    uint64_t waiting_held = 0;
    // Of held, the kept shares.
    uint64_t kept = 0;
    // Requests their peers have room for (or that have no peer).
    Line line;
    // The waiter the room given back is set aside for (the head of the line
    // when it last found none for it), and the room those behind the head
    // may still take past it: what was free then, less what they took since.
    // Room given back while it waits is its own, so small takes that keep
    // coming never starve it; room it could not use anyway goes to them.
    std::shared_ptr<Request> reserving;
    uint64_t passing_room = 0;
    std::map<std::string, std::unique_ptr<PeerState>> peers;
    // The peer that went past its share with a frame larger than its room,
    // and the peers whose such frame waits for it to be back within.
    PeerState* past_share = nullptr;
    std::deque<PeerState*> past_share_waiting;
};

namespace {

// What a waiting taker has begun: a frame's own bytes (a request's, which
// never let it in, do not put it before anyone).
uint64_t begun(const ServerMemoryBudget::Request& request);

// The rest of a frame goes before frames not yet begun, and the frame
// furthest along first: frames are finished one at a time rather than all
// begun together, each holding part of the limit.
void inOrderInsert(std::deque<std::shared_ptr<ServerMemoryBudget::Request>>& line,
                   const std::shared_ptr<ServerMemoryBudget::Request>& request)
{
    const uint64_t own = begun(*request);
    const auto behind =
        std::find_if(line.begin(), line.end(), [own](const auto& waiting) { return begun(*waiting) < own; });
    line.insert(behind, request);
}

uint64_t begun(const ServerMemoryBudget::Request& request)
{
    return request.taker == ServerMemoryBudget::Taker::Frame ? request.own_bytes : 0;
}

}  // namespace

// ---------------------------------------------------------------- Share

ServerMemoryBudget::Share::Share(std::shared_ptr<ServerMemoryBudget> budget, PeerState* peer, uint64_t bytes)
    : m_budget(std::move(budget)), m_peer(peer), m_bytes(bytes)
{
}

ServerMemoryBudget::Share::Share(Share&& other) noexcept
    : m_budget(std::move(other.m_budget)), m_peer(std::exchange(other.m_peer, nullptr)),
      m_bytes(std::exchange(other.m_bytes, 0)), m_kept(std::exchange(other.m_kept, false))
{
}

ServerMemoryBudget::Share& ServerMemoryBudget::Share::operator=(Share&& other) noexcept
{
    if (this != &other) {
        reset();
        m_budget = std::move(other.m_budget);
        m_peer = std::exchange(other.m_peer, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
        m_kept = std::exchange(other.m_kept, false);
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
    assert(m_budget == other.m_budget && m_peer == other.m_peer);
    if (m_kept) {
        other.keep();
    } else if (other.m_kept) {
        keep();
    }
    m_bytes += std::exchange(other.m_bytes, 0);
    other.m_kept = false;
    other.m_peer = nullptr;
    other.m_budget.reset();
}

void ServerMemoryBudget::Share::reset() noexcept
{
    if (m_budget && m_bytes > 0) {
        m_budget->give(m_bytes, m_peer, m_kept);
    }
    m_bytes = 0;
    m_kept = false;
    m_peer = nullptr;
    m_budget.reset();
}

void ServerMemoryBudget::Share::keep()
{
    if (m_kept || !m_budget || m_bytes == 0) {
        return;
    }
    m_budget->keepCount(m_bytes, m_peer);
    m_kept = true;
}

bool ServerMemoryBudget::Share::keepWithinLimits()
{
    if (m_kept || !m_budget || m_bytes == 0) {
        return true;
    }
    m_kept = m_budget->keepCountWithin(m_bytes, m_peer);
    return m_kept;
}

bool ServerMemoryBudget::Share::keepServedWithinLimit()
{
    if (m_kept || !m_budget || m_bytes == 0) {
        return true;
    }
    m_kept = m_budget->keepCountWithin(m_bytes, m_peer, false);
    return m_kept;
}

// ---------------------------------------------------------------- Peer

ServerMemoryBudget::Peer::Peer(std::shared_ptr<ServerMemoryBudget> budget, PeerState* state)
    : m_budget(std::move(budget)), m_state(state)
{
}

ServerMemoryBudget::Peer::~Peer()
{
    m_budget->peerRelease(m_state);
}

// ---------------------------------------------------------------- budget

std::shared_ptr<ServerMemoryBudget> ServerMemoryBudget::create(uint64_t limit, uint64_t peer_limit,
                                                               uint64_t stream_kept_limit)
{
    return std::shared_ptr<ServerMemoryBudget>(
        new ServerMemoryBudget(std::make_shared<Shared>(limit, peer_limit, stream_kept_limit)));
}

std::shared_ptr<ServerMemoryBudget> ServerMemoryBudget::processShared(uint64_t limit, uint64_t peer_limit,
                                                                      uint64_t stream_kept_limit)
{
    using Limits = std::tuple<uint64_t, uint64_t, uint64_t>;
    // Never destroyed: servers may outlive static destruction.
    static auto* const budgets = new ProcessShared<Limits, Shared>();
    const uint64_t share = std::min(limit, peer_limit);
    auto shared = budgets->get(Limits(limit, share, stream_kept_limit), [limit, share, stream_kept_limit] {
        return std::make_shared<Shared>(limit, share, stream_kept_limit);
    });
    return std::shared_ptr<ServerMemoryBudget>(new ServerMemoryBudget(std::move(shared)));
}

ServerMemoryBudget::ServerMemoryBudget(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

uint64_t ServerMemoryBudget::limit() const
{
    return m_shared->limit;
}

uint64_t ServerMemoryBudget::peerLimit() const
{
    return m_shared->peer_limit;
}

uint64_t ServerMemoryBudget::keptLimit() const
{
    return m_shared->kept_limit;
}

uint64_t ServerMemoryBudget::peerKeptLimit() const
{
    return m_shared->peer_kept_limit;
}

uint64_t ServerMemoryBudget::streamKeptLimit() const
{
    return m_shared->stream_kept_limit;
}

ServerMemoryBudget::~ServerMemoryBudget()
{
    // Requests whose taker let this budget go no longer wait in the lines the
    // other budgets sharing it use.
    close();
}

uint64_t ServerMemoryBudget::held() const
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->held;
}

uint64_t ServerMemoryBudget::kept(const Peer* peer) const
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return peer == nullptr ? m_shared->kept : peer->m_state->kept;
}

void ServerMemoryBudget::keepCount(uint64_t bytes, PeerState* peer)
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->kept += bytes;
    if (peer != nullptr) {
        peer->kept += bytes;
    }
}

bool ServerMemoryBudget::keepCountWithin(uint64_t bytes, PeerState* peer, bool stream_bound)
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    if ((stream_bound && bytes > m_shared->stream_kept_limit) ||
        bytes > m_shared->kept_limit - std::min(m_shared->kept, m_shared->kept_limit) ||
        (peer != nullptr && bytes > m_shared->peer_kept_limit - std::min(peer->kept, m_shared->peer_kept_limit))) {
        return false;
    }
    m_shared->kept += bytes;
    if (peer != nullptr) {
        peer->kept += bytes;
    }
    return true;
}

uint64_t ServerMemoryBudget::held(const std::string& address) const
{
    const std::string key = serverPeerKey(address);
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    const auto found = m_shared->peers.find(key);
    return found == m_shared->peers.end() ? 0 : found->second->held;
}

std::shared_ptr<ServerMemoryBudget::Peer> ServerMemoryBudget::peer(const std::string& address)
{
    const std::string key = serverPeerKey(address);
    PeerState* state = nullptr;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        auto& slot = m_shared->peers[key];
        if (!slot) {
            slot = std::make_unique<PeerState>(key);
        }
        state = slot.get();
        ++state->handles;
    }
    Peer* handle = nullptr;
    try {
        handle = new Peer(shared_from_this(), state);
    } catch (...) {
        peerRelease(state);
        throw;
    }
    return std::shared_ptr<Peer>(handle);  // a failure here releases the handle
}

void ServerMemoryBudget::peerRelease(PeerState* peer) noexcept
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    --peer->handles;
    peerForget(peer);
}

void ServerMemoryBudget::peerForget(PeerState* peer) noexcept
{
    if (peer == nullptr || peer->handles > 0 || peer->held > 0 || peer->requests > 0) {
        return;
    }
    if (peer->past_share_waiting) {
        m_shared->past_share_waiting.erase(std::find(m_shared->past_share_waiting.begin(), m_shared->past_share_waiting.end(), peer));
    }
    if (m_shared->past_share == peer) {
        m_shared->past_share = nullptr;  // cannot be: it was back within its share when its last bytes went
    }
    const auto found = m_shared->peers.find(peer->address);
    if (found != m_shared->peers.end() && found->second.get() == peer) {
        m_shared->peers.erase(found);
    }
}

ServerMemoryBudget::Share ServerMemoryBudget::add(uint64_t bytes, const Peer* peer)
{
    if (bytes == 0) {
        return Share();
    }
    PeerState* const state = peer != nullptr ? peer->m_state : nullptr;
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    heldAdd(state, bytes);
    return Share(shared_from_this(), state, bytes);
}

void ServerMemoryBudget::heldAdd(PeerState* peer, uint64_t bytes)
{
    // Whatever goes in (results and first bytes too, which never wait)
    // takes the room the head of the line cannot use first, never the room
    // set aside for it.
    const uint64_t taken = counted(peer, bytes);
    m_shared->passing_room -= std::min(m_shared->passing_room, taken);
    m_shared->held += bytes;
    if (peer == nullptr) {
        m_shared->within_shares += bytes;
        return;
    }
    m_shared->within_shares += withinShare(peer, bytes);
    peer->held += bytes;
}

void ServerMemoryBudget::heldRemove(PeerState* peer, uint64_t bytes)
{
    if (peer == nullptr) {
        m_shared->within_shares -= std::min(bytes, m_shared->within_shares);
    } else {
        bytes = std::min(bytes, peer->held);
        peer->held -= bytes;
        m_shared->within_shares -= std::min(withinShare(peer, bytes), m_shared->within_shares);
    }
    m_shared->held -= std::min(bytes, m_shared->held);
}

uint64_t ServerMemoryBudget::withinShare(const PeerState* peer, uint64_t bytes) const
{
    return peer->held >= m_shared->peer_limit ? 0 : std::min(bytes, m_shared->peer_limit - peer->held);
}

bool ServerMemoryBudget::pastShare(const PeerState* peer, uint64_t bytes) const
{
    const uint64_t counted = peer->held + peer->promised;
    return bytes > m_shared->peer_limit || counted > m_shared->peer_limit - bytes;
}

bool ServerMemoryBudget::admissible(const PeerState* peer, uint64_t bytes, uint64_t parked) const
{
    // A peer counts at most at its share: what it takes beyond takes no room
    // from the others. Everything held is parked: nothing comes back before
    // a take, so this one goes in whatever its size. Kept shares come back
    // only when their streams end, so they count as parked too: no take
    // waits on what streams keep, which stays within its own part of the
    // limit (keepCountWithin) however many takes go in beside it.
    return fitsFree(counted(peer, bytes)) || m_shared->held <= parked + m_shared->kept;
}

bool ServerMemoryBudget::grantable(const PeerState* peer, uint64_t bytes, Keeping keeping) const
{
    // Everything but kept shares comes back in the end (frames and requests
    // end at their deadlines); a kept take never takes its peer past its
    // share beside what the peer's streams keep.
    return keeping == Keeping::Passing || peer == nullptr ||
           (bytes <= m_shared->peer_limit && peer->kept <= m_shared->peer_limit - bytes);
}

bool ServerMemoryBudget::peerRoomPastShare(const PeerState* peer, uint64_t bytes, uint64_t parked,
                                           Keeping keeping) const
{
    // What the server's line has been promised for it counts as held.
    const uint64_t counted = peer->held + peer->promised;
    if (keeping == Keeping::Kept) {
        // Past its share only by what its takers give back after their takes.
        return counted - std::min(counted, parked) <= m_shared->peer_limit - std::min(bytes, m_shared->peer_limit) &&
               bytes <= m_shared->peer_limit;
    }
    // Once the peer holds nothing else but what its streams keep.
    return counted <= parked + peer->kept;
}

bool ServerMemoryBudget::peerAdmissible(const PeerState* peer, uint64_t bytes, uint64_t parked, Keeping keeping) const
{
    if (peer == nullptr || !pastShare(peer, bytes)) {
        return true;
    }
    // Past its share: once the peer has room for it, and no other peer is
    // past its share.
    return peerRoomPastShare(peer, bytes, parked, keeping) &&
           (m_shared->past_share == nullptr || m_shared->past_share == peer);
}

void ServerMemoryBudget::pastShareTaken(PeerState* peer, uint64_t bytes)
{
    if (peer != nullptr && pastShare(peer, bytes)) {
        m_shared->past_share = peer;
    }
}

void ServerMemoryBudget::pastShareCheck(PeerState* peer)
{
    // Kept bytes beyond the share (small documents, which never wait, of
    // streams opened at once) are no frame past it: they would hold the
    // place for as long as their streams live.
    const uint64_t kept_beyond = peer == nullptr ? 0 : peer->kept - std::min(peer->kept, m_shared->peer_limit);
    if (peer == nullptr || m_shared->past_share != peer ||
        peer->held + peer->promised > m_shared->peer_limit + kept_beyond) {
        return;
    }
    m_shared->past_share = nullptr;
    // The peers whose heads waited for it, in the order they came.
    std::deque<PeerState*> waiting;
    waiting.swap(m_shared->past_share_waiting);
    for (PeerState* other : waiting) {
        other->past_share_waiting = false;
    }
    for (PeerState* other : waiting) {
        peerAdvance(other);
    }
}

bool ServerMemoryBudget::takeNowLocked(uint64_t bytes, uint64_t own_bytes, Share& taken, PeerState* peer,
                                       Keeping keeping)
{
    if (bytes == 0) {
        return true;
    }
    // With others waiting, only within the room their head cannot use yet.
    if (m_shared->line.empty() ? !admissible(peer, bytes, m_shared->parked + own_bytes) : !passes(peer, bytes)) {
        return false;
    }
    if (peer != nullptr &&
        (!peer->line.empty() || !peerAdmissible(peer, bytes, peer->parked + own_bytes, keeping))) {
        return false;
    }
    pastShareTaken(peer, bytes);
    heldAdd(peer, bytes);
    taken = Share(shared_from_this(), peer, bytes);
    return true;
}

bool ServerMemoryBudget::take(uint64_t bytes, uint64_t own_bytes, Share* share, Granted granted,
                              std::shared_ptr<Request>* request, const Peer* peer_handle, Keeping keeping, Taker taker)
{
    PeerState* const peer = peer_handle != nullptr ? peer_handle->m_state : nullptr;
    Grants grants;
    Share taken;  // handed out with no lock held: *share may hold bytes to give back
    bool waits = false;
    // A request's own bytes never let it in: they are held, not parked.
    const uint64_t parking = taker == Taker::Frame ? own_bytes : 0;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (!takeNowLocked(bytes, parking, taken, peer, keeping)) {
            // A stopping server still lets in what fits (frames it has
            // received get their results), but nothing waits any more; nor
            // does a take that could not go in while what is kept stays.
            if (m_closed || !grantable(peer, bytes, keeping)) {
                return false;
            }
            *request = std::make_shared<Request>(bytes, own_bytes, std::move(granted), peer, *this, keeping, taker);
            ownCount(**request, true);
            if (peer != nullptr) {
                ++peer->requests;
            }
            if (peer != nullptr && (!peer->line.empty() || !peerAdmissible(peer, bytes, peer->parked, keeping))) {
                // Its peer holds its share: it waits in the peer's own line,
                // where nobody else queues behind it.
                inOrderInsert(peer->line, *request);
                peerAdvance(peer);  // what it parks may let its peer's head go on
            } else {
                (*request)->promised = true;
                if (peer != nullptr) {
                    pastShareTaken(peer, bytes);
                    peer->promised += bytes;
                }
                inOrderInsert(m_shared->line, *request);
            }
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
    std::deque<Granted> dropped;  // goes with no lock held, like a close's
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (!request || request->state == Request::State::Withdrawn) {
            return true;
        }
        if (request->state == Request::State::Granted) {
            return false;
        }
        withdrawLocked(request, dropped);
        // Those behind it may go now.
        grantReady(grants);
    }
    hand(grants);
    return true;
}

void ServerMemoryBudget::withdrawLocked(const std::shared_ptr<Request>& request, std::deque<Granted>& dropped)
{
    request->state = Request::State::Withdrawn;
    dropped.push_back(std::move(request->granted));
    PeerState* const peer = request->peer;
    Line& line = request->promised || peer == nullptr ? m_shared->line : peer->line;
    line.erase(std::find(line.begin(), line.end(), request));
    ownCount(*request, false);
    if (peer != nullptr) {
        --peer->requests;
        if (request->promised) {
            peer->promised -= request->bytes;
        }
        // Those behind it in its peer's line may go on now.
        peerAdvance(peer);
        pastShareCheck(peer);
        peerForget(peer);
    }
}

bool ServerMemoryBudget::takeWaiting(uint64_t bytes, uint64_t own_bytes, Share* share,
                                     const std::function<bool()>& gone, std::chrono::milliseconds slice,
                                     const Peer* peer, Keeping keeping)
{
    return takeWaitingCounted(
        bytes, own_bytes, share, [&gone](bool) { return gone(); }, slice, peer, keeping, Taker::Frame);
}

bool ServerMemoryBudget::takeWaitingCounted(uint64_t bytes, uint64_t own_bytes, Share* share,
                                            const std::function<bool(bool counts)>& gone,
                                            std::chrono::milliseconds slice, const Peer* peer, Keeping keeping,
                                            Taker taker)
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
            const std::lock_guard<std::mutex> lock(m_shared->mutex);
            now = takeNowLocked(bytes, taker == Taker::Frame ? own_bytes : 0, taken,
                                peer != nullptr ? peer->m_state : nullptr, keeping);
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
    if (take(bytes, own_bytes, share, granted, &request, peer, keeping, taker)) {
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
        const bool left = gone(waitCounts(request));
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
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    return request->state == Request::State::Waiting;
}

void ServerMemoryBudget::ownCount(const Request& request, bool add)
{
    uint64_t& shared = request.taker == Taker::Frame ? m_shared->parked : m_shared->waiting_held;
    shared = add ? shared + request.own_bytes : shared - std::min(shared, request.own_bytes);
    if (request.peer != nullptr && request.taker == Taker::Frame) {
        uint64_t& own = request.peer->parked;
        own = add ? own + request.own_bytes : own - std::min(own, request.own_bytes);
    }
}

bool ServerMemoryBudget::standsStill() const
{
    return m_shared->held <= m_shared->parked + m_shared->waiting_held + m_shared->kept;
}

bool ServerMemoryBudget::waitCounts(const std::shared_ptr<Request>& request) const
{
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (!request || request->state != Request::State::Waiting) {
        return false;
    }
    // In its peer's line it waits for what its own peer holds.
    return (request->peer != nullptr && !request->promised) || standsStill();
}

bool ServerMemoryBudget::pastShareWanted(const Peer* peer) const
{
    if (peer == nullptr) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (m_shared->past_share != peer->m_state) {
        return false;
    }
    // A peer noted as waiting for the place may have withdrawn since: its
    // head must still wait for the place alone.
    for (const PeerState* other : m_shared->past_share_waiting) {
        if (!other->line.empty()) {
            const auto& head = other->line.front();
            if (peerRoomPastShare(other, head->bytes, other->parked, head->keeping)) {
                return true;
            }
        }
    }
    return false;
}

void ServerMemoryBudget::close()
{
    // A waiting taker may hold its request while the request's callback
    // holds the taker: the callbacks go now, or the two keep each other.
    std::deque<Granted> dropped;
    Grants grants;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_closed = true;
        // Only this budget's requests: the servers sharing it go on.
        std::vector<std::shared_ptr<Request>> own;
        const auto ownCollect = [this, &own](const Line& line) {
            for (const auto& request : line) {
                if (request->through == this) {
                    own.push_back(request);
                }
            }
        };
        ownCollect(m_shared->line);
        for (const auto& entry : m_shared->peers) {
            ownCollect(entry.second->line);
        }
        for (const auto& request : own) {
            withdrawLocked(request, dropped);
        }
        // Those behind them may go now.
        grantReady(grants);
    }
    hand(grants);
    // Dropped here, with no lock held.
}

void ServerMemoryBudget::give(uint64_t bytes, PeerState* peer, bool kept) noexcept
{
    Grants grants;
    {
        const std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (kept) {
            m_shared->kept -= std::min(bytes, m_shared->kept);
            if (peer != nullptr) {
                peer->kept -= std::min(bytes, peer->kept);
            }
        }
        heldRemove(peer, bytes);
        if (peer != nullptr) {
            peerAdvance(peer);
            pastShareCheck(peer);
        }
        grantReady(grants);
        peerForget(peer);
    }
    hand(grants);
}

void ServerMemoryBudget::peerAdvance(PeerState* peer)
{
    while (!peer->line.empty()) {
        const std::shared_ptr<Request> head = peer->line.front();
        if (!peerAdmissible(peer, head->bytes, peer->parked, head->keeping)) {
            // Only another peer past its share holds it back: it waits for
            // that peer, in turn with the others that do.
            if (m_shared->past_share != nullptr && m_shared->past_share != peer && !peer->past_share_waiting &&
                peerRoomPastShare(peer, head->bytes, peer->parked, head->keeping)) {
                peer->past_share_waiting = true;
                m_shared->past_share_waiting.push_back(peer);
            }
            return;
        }
        peer->line.pop_front();
        pastShareTaken(peer, head->bytes);
        head->promised = true;
        peer->promised += head->bytes;
        inOrderInsert(m_shared->line, head);
    }
}

void ServerMemoryBudget::grantReady(Grants& grants)
{
    Line& line = m_shared->line;
    // The head goes in once it fits, or once nothing held moves.
    while (!line.empty() && admissible(line.front()->peer, line.front()->bytes, m_shared->parked)) {
        if (!grant(line.front(), grants)) {
            return;
        }
        line.pop_front();
    }
    if (line.empty()) {
        m_shared->reserving.reset();
        return;
    }
    if (!m_shared->reserving || m_shared->reserving->state != Request::State::Waiting) {
        // A new head waits: what is free now it cannot use, what comes back
        // from now on is set aside for it.
        m_shared->reserving = line.front();
        m_shared->passing_room = roomFree();
    }
    // Those behind the head that fit in the room it cannot use yet go past
    // it, in the order they came.
    for (auto behind = std::next(line.begin()); behind != line.end();) {
        const std::shared_ptr<Request> request = *behind;
        if (!passes(request->peer, request->bytes) || !grant(request, grants)) {
            ++behind;
            continue;
        }
        behind = line.erase(behind);
    }
}

bool ServerMemoryBudget::grant(const std::shared_ptr<Request>& request, Grants& grants)
{
    // A request whose budget is going waits for that budget to withdraw it.
    // A budget got here goes only with its share, unlocked.
    std::shared_ptr<ServerMemoryBudget> owner = request->owner.lock();
    if (!owner) {
        return false;
    }
    PeerState* const peer = request->peer;
    ownCount(*request, false);
    if (peer != nullptr) {
        peer->promised -= request->bytes;
        --peer->requests;
    }
    heldAdd(peer, request->bytes);
    request->state = Request::State::Granted;
    grants.emplace_back(std::move(request->granted), Share(std::move(owner), peer, request->bytes));
    return true;
}

uint64_t ServerMemoryBudget::roomFree() const
{
    return m_shared->limit - std::min(m_shared->within_shares, m_shared->limit);
}

bool ServerMemoryBudget::fitsFree(uint64_t counted) const
{
    return counted <= m_shared->limit && m_shared->within_shares <= m_shared->limit - counted;
}

uint64_t ServerMemoryBudget::counted(const PeerState* peer, uint64_t bytes) const
{
    // A peer counts at most at its share: what it takes beyond takes no room
    // from the others.
    return peer == nullptr ? bytes : withinShare(peer, bytes);
}

bool ServerMemoryBudget::passes(const PeerState* peer, uint64_t bytes) const
{
    const uint64_t room = counted(peer, bytes);
    return m_shared->reserving && m_shared->reserving->state == Request::State::Waiting &&
           room <= m_shared->passing_room && fitsFree(room);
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
