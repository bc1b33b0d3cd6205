#pragma once
// The bytes of frames and results the task servers hold, kept within one
// limit for the whole process (KZ_SERVER_MAX_HELD_BYTES), and within a share
// of it for each peer address (KZ_SERVER_MAX_HELD_BYTES_PER_PEER). Each
// stream is bounded by its depth, but many streams together are not: without
// a common limit, clients that send large frames and read nothing could take
// all the host's memory; without a limit per peer, one address that reads its
// results at a trickle could hold the whole budget, and every other peer's
// frames would wait on it.
//
// A connection takes shares of a frame's bytes as they arrive, before it
// keeps them (a length that lies costs nothing), and holds them until the
// frame's result has left. A result's bytes are added without waiting while
// the result waits to be written: the threads that make results must never
// wait for a client. When a frame's bytes do not fit, its connection reads
// nothing more until enough bytes come back, so its client's sending stops
// (back-pressure); no client is refused or failed for it.
//
// Takers of a peer (Peer) first wait in their peer's own line while the peer
// holds its share: such a wait is the peer's alone, and nobody else queues
// behind it. That line keeps its order: it slows only the peer itself, and
// its large frame is not passed over for ever by its own small ones. Once
// their peer has room they join the server's line, where no waiter holds
// back a take that fits beside what is held: the head of the line goes in
// once it fits, and a take behind it, or one that comes later, that fits
// goes past it at once, within the room the head cannot use yet. That is
// the room that was free when the head began to wait (it was too little),
// less what has gone in since, results and first bytes included; room given
// back while the head waits is set aside for it, never taken past it (only
// the rest of a begun frame goes before it, below), so small takes that
// keep coming never starve a large one: it goes in once enough room has
// come back. Those that do not fit are served in the order they came; only
// the rest of a frame already begun goes before frames not yet begun (the
// frame furthest along first), so that frames are finished one at a time
// instead of many being begun together, each holding part of the limit.
//
// A frame larger than what its peer's share has left goes in once its peer
// holds nothing else but what its waiting takers hold of their own frames
// (that comes back only after a take), and while no other peer is past its
// share that way: one such frame at a time in the whole server. What a peer
// holds beyond its share takes no room from the others (the server's line
// counts each peer at most at its share), so one peer's large frame never
// makes another peer's frames wait; the server then goes past its limit by
// that frame. The head of the server's line is also let in whatever its size
// once nothing is held but what waiting takers hold of their own frames, so
// that no frame is too large ever to go in; a frame whose bytes stop
// arriving is ended by its connection's progress deadline
// (ServerPeerAccounts), and what it held comes back. Results, added
// without waiting, count for their peer too: a peer whose results wait for
// it takes no more frames once they and its frames reach its share.
//
// One budget per process: every task server of a process takes from the same
// budget (processShared), so a peer address has one share in all of them, and
// a process serving both protocols holds no more than one serving one. Each
// server has a budget object of its own over the shared one: its close ends
// only its own takers' waits, and what is held lives in the shared part,
// which goes with the last server of those settings. Servers started with
// other limits get a budget of their own.
//
// What a peer makes the server keep for as long as a stream lives (what its
// configuration made, at what that holds) is a kept share
// (Share::keepWithinLimits): it comes back only when the stream ends, so it
// never waits for room (it fits now or is refused) and comes from a part of
// the limit of its own, a quarter (keptLimit), which leaves frames the rest
// however long idle streams stay; one address keeps at most a sixteenth of
// that part (peerKeptLimit: sixteen addresses to fill it, four times as many
// as take a server's connection slots at their defaults), and one stream at
// most streamKeptLimit. Kept shares never come back before a take, so every
// take counts them as parked: a frame let in "once nothing else is held"
// goes in beside them, and no take waits on them. A take of something that
// may be kept (Keeping::Kept) never goes past its peer's share for it, and
// one that could not go in beside what the peer's streams keep is refused at
// once.
//
// Threads: any. A share gives its bytes back when it goes; a share, like a
// waiting request or a peer, keeps the budget alive.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace KZ {

class ServerMemoryBudget : public std::enable_shared_from_this<ServerMemoryBudget> {
    struct PeerState;

public:
    // Bytes held in the budget until the share goes (or merges into another).
    class Share {
    public:
        Share() = default;
        ~Share() { reset(); }
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        uint64_t bytes() const { return m_bytes; }
        // Takes other's bytes over (both of the same budget and peer); kept
        // when either was.
        void merge(Share&& other);
        // The bytes stay held for as long as something long-lived keeps what
        // they pay for (a stream's configuration): frames that go in once
        // nothing else is held do not wait for them.
        void keep();
        // keep(), unless the share is more than one stream may keep, or the
        // kept bytes of the budget or of the peer would then pass what they
        // may keep (keptLimit, peerKeptLimit): kept bytes come back only when
        // their streams end, so they must never add up past either. False,
        // and nothing kept, when they would. Never waits.
        bool keepWithinLimits();
        // keep() for what the server itself keeps for a stream (the document
        // its zoo serves it, in a share of no peer): bounded only by what
        // all streams may keep (keptLimit), never by what one stream or one
        // address may. False, and nothing kept, past it. Never waits.
        bool keepServedWithinLimit();
        bool kept() const { return m_kept; }
        // Gives the bytes back now.
        void reset() noexcept;

    private:
        friend class ServerMemoryBudget;
        Share(std::shared_ptr<ServerMemoryBudget> budget, PeerState* peer, uint64_t bytes);

        std::shared_ptr<ServerMemoryBudget> m_budget;
        PeerState* m_peer = nullptr;  // whose share it is, if anyone's
        uint64_t m_bytes = 0;
        bool m_kept = false;
    };

    // One peer address's place in the budget: what it holds counts against
    // its share, and its takers wait in its own line. Handles of one address
    // (one per connection) share that place; the place goes once no handle,
    // share or request of it is left.
    class Peer {
    public:
        ~Peer();
        Peer(const Peer&) = delete;
        Peer& operator=(const Peer&) = delete;

    private:
        friend class ServerMemoryBudget;
        Peer(std::shared_ptr<ServerMemoryBudget> budget, PeerState* state);

        const std::shared_ptr<ServerMemoryBudget> m_budget;
        PeerState* const m_state;
    };

    // Receives the share of a request that had to wait. It runs on the
    // thread whose share gave the room back, possibly with that thread's
    // locks held (or within take): it must only hand the share on (post it
    // to the requester's own thread, or wake a waiting thread).
    using Granted = std::function<void(Share&&)>;

    // A request that waits for room.
    class Request;

    // What a take is for: bytes that pass (a frame, a request's text), or
    // bytes a peer may make the server keep for long (a parsed document,
    // which a stream may keep for its life). A kept take goes past its
    // peer's share by no more than what its taker gives back after it.
    enum class Keeping { Passing, Kept };

    // Who takes: a frame, whose own bytes (what it holds already) come back
    // only after the take and never make it wait (it may go past the limit
    // and its peer's share for them, as above); or a request (the text of a
    // command, a body, a stream's configuration), which is never let past
    // either for what it holds: its own bytes stay counted as held. Either
    // way they tell whether a wait stands still (waitCounts).
    enum class Taker { Frame, Request };

    // What streams keep, all together: this part of the limit.
    static constexpr uint64_t kKeptPartsOfLimit = 4;
    // What one address's streams keep: this part of that.
    static constexpr uint64_t kKeptAddresses = 16;

    // A budget of its own. peer_limit: what one peer may hold (at most the
    // limit); stream_kept_limit: what one stream may keep.
    static std::shared_ptr<ServerMemoryBudget> create(uint64_t limit, uint64_t peer_limit = UINT64_MAX,
                                                      uint64_t stream_kept_limit = UINT64_MAX);

    // A server's budget over the process's one for these limits: every
    // budget got here with the same limits holds, counts and waits in one,
    // made with the first of them and gone with the last.
    static std::shared_ptr<ServerMemoryBudget> processShared(uint64_t limit, uint64_t peer_limit,
                                                             uint64_t stream_kept_limit = UINT64_MAX);

    uint64_t limit() const;
    uint64_t peerLimit() const;
    // What the kept shares of all peers, of one peer, and one kept share may
    // hold.
    uint64_t keptLimit() const;
    uint64_t peerKeptLimit() const;
    uint64_t streamKeptLimit() const;
    // What is held now, through every budget sharing this one.
    uint64_t held() const;
    // What the peer at address holds now (likewise).
    uint64_t held(const std::string& address) const;
    // Of what the peer holds, its kept shares.
    uint64_t kept(const Peer* peer) const;

    // The place of the peer at address (its host names one peer:
    // Core/kz_server_peer_key.h).
    std::shared_ptr<Peer> peer(const std::string& address);

    // The calls below count what they take for peer too, when given (it must
    // live through the call).

    // Adds bytes without waiting (results on their way out).
    Share add(uint64_t bytes, const Peer* peer = nullptr);

    // Takes bytes for a frame: at once when they fit, past those that wait
    // only within the room the head of the server's line cannot use yet, and
    // when nobody waits in its peer's line (true, the share in *share), else
    // the request waits in line (false, *request set) and granted receives
    // the share later, unless the request is withdrawn first. own_bytes: what the taker already holds and gives
    // back only after this take (the bytes of its frame so far). After
    // close, a take that fits still goes in; one that does not fails (false,
    // *request left empty); so does at once a kept take that could not go
    // in while what the peer's streams keep stays kept. A waiting request
    // holds back those behind it in its peer's line, and at the head of the
    // server's line the room given back since it began to wait, for as long
    // as what holds the room it waits for takes to move: a frame's wait has no deadline (what
    // it waits for moves, or ends at its own deadline), a request's ends at
    // its own deadline while its wait counts (waitCounts).
    bool take(uint64_t bytes, uint64_t own_bytes, Share* share, Granted granted, std::shared_ptr<Request>* request,
              const Peer* peer = nullptr, Keeping keeping = Keeping::Passing, Taker taker = Taker::Frame);

    // Withdraws a waiting request: true when its granted will never run,
    // false when it got its share (granted has run or is about to).
    bool withdraw(const std::shared_ptr<Request>& request);

    // Whether a waiting request's wait counts towards its taker's deadline
    // now: it waits for room its own peer holds (its peer's share is full,
    // and what fills it is the peer's own), or for room in the limit that
    // nothing moves towards (everything held is kept, or held by takers
    // that wait themselves: only waiting requests hold one another back so,
    // as waiting frames go in once everything else waits). A wait for room
    // that other peers hold and that moves (frames arriving or running,
    // results being taken, requests arriving) is the server's, not the
    // peer's, and does not count. False for a request no longer waiting.
    bool waitCounts(const std::shared_ptr<Request>& request) const;

    // Whether peer holds the place past its share (a frame larger than
    // what its share had room for) while another peer's frame waits for
    // that place alone. Such a holder ends its own stream once its result
    // has waited to be taken for longer than the request time-out
    // (ServerPeerAccounts): the place is then free for the one that waits.
    bool pastShareWanted(const Peer* peer) const;

    // take on this thread: waits for the share, asking gone every slice
    // whether the taker still wants it; false when it left first (or the
    // budget closed before the share came). A share granted while gone is
    // asked is kept unless the taker left.
    bool takeWaiting(uint64_t bytes, uint64_t own_bytes, Share* share, const std::function<bool()>& gone,
                     std::chrono::milliseconds slice, const Peer* peer = nullptr,
                     Keeping keeping = Keeping::Passing);
    // The same for any taker (a request's: Taker::Request), whose gone is
    // also told each slice whether its wait counts (waitCounts), so that its
    // taker's deadline counts only such time.
    bool takeWaitingCounted(uint64_t bytes, uint64_t own_bytes, Share* share,
                            const std::function<bool(bool counts)>& gone, std::chrono::milliseconds slice,
                            const Peer* peer, Keeping keeping, Taker taker);

    // The server stops: none of the requests made through this budget waits
    // any more (their granted never runs) and a take through it that does not
    // fit at once fails from now on; takes that fit still go in (the frames a
    // stopping server has received), and shares go back as usual. Budgets
    // sharing this one go on as before.
    void close();

    ~ServerMemoryBudget();
    ServerMemoryBudget(const ServerMemoryBudget&) = delete;
    ServerMemoryBudget& operator=(const ServerMemoryBudget&) = delete;

private:
    using Grants = std::deque<std::pair<Granted, Share>>;
    using Line = std::deque<std::shared_ptr<Request>>;
    struct Shared;

    explicit ServerMemoryBudget(std::shared_ptr<Shared> shared);

    // Ends the wait of a request still in a line (with the lock held); its
    // granted goes into dropped, to go with no lock held.
    void withdrawLocked(const std::shared_ptr<Request>& request, std::deque<Granted>& dropped);

    void give(uint64_t bytes, PeerState* peer, bool kept) noexcept;
    void keepCount(uint64_t bytes, PeerState* peer);
    // keepCount when the kept bytes stay within the limit and the peer's
    // share (checked and counted under one lock).
    bool keepCountWithin(uint64_t bytes, PeerState* peer, bool stream_bound = true);
    void peerRelease(PeerState* peer) noexcept;
    // Drops the peer's place when nothing of it is left (with the lock held).
    void peerForget(PeerState* peer) noexcept;
    bool waiting(const std::shared_ptr<Request>& request) const;
    // Whether nothing held moves towards room in the limit (with the lock
    // held).
    bool standsStill() const;
    // The own bytes of a waiting request are parked (a frame's) or held (a
    // request's) until it goes (with the lock held).
    void ownCount(const Request& request, bool add);
    // Counts bytes taken or given back, for the peer too (with the lock held).
    void heldAdd(PeerState* peer, uint64_t bytes);
    void heldRemove(PeerState* peer, uint64_t bytes);
    // Of bytes the peer would take, those within its share.
    uint64_t withinShare(const PeerState* peer, uint64_t bytes) const;
    // Whether bytes would take the peer past its share (with its room promised).
    bool pastShare(const PeerState* peer, uint64_t bytes) const;
    // Whether the peer's bytes may be taken now from the whole limit, parked
    // of what is held coming back only after a take (with the lock held).
    bool admissible(const PeerState* peer, uint64_t bytes, uint64_t parked) const;
    // What bytes of the peer take of the limit (a peer counts at most at its
    // share); whether that much fits beside what is held, and the room free
    // now (with the lock held).
    uint64_t counted(const PeerState* peer, uint64_t bytes) const;
    bool fitsFree(uint64_t counted) const;
    uint64_t roomFree() const;
    // Whether the peer's bytes may go past the head of the server's line:
    // they fit beside what is held, within the room the head cannot use
    // yet (with the lock held).
    bool passes(const PeerState* peer, uint64_t bytes) const;
    // Whether the take could ever go in while what is kept stays kept (with
    // the lock held).
    bool grantable(const PeerState* peer, uint64_t bytes, Keeping keeping) const;
    // The same within the peer's share, parked of what it holds coming back
    // only after a take.
    bool peerAdmissible(const PeerState* peer, uint64_t bytes, uint64_t parked, Keeping keeping) const;
    // Whether the peer itself has room for bytes past its share (what else
    // it holds has gone), whatever other peers hold past theirs.
    bool peerRoomPastShare(const PeerState* peer, uint64_t bytes, uint64_t parked, Keeping keeping) const;
    // The peer goes past its share with bytes, or no longer is past it: the
    // place for one peer past its share is taken, or free again for the peers
    // that wait for it (with the lock held).
    void pastShareTaken(PeerState* peer, uint64_t bytes);
    void pastShareCheck(PeerState* peer);
    // Takes the bytes into taken (empty before) when nobody waits before
    // them and they may go in now (with the lock held).
    bool takeNowLocked(uint64_t bytes, uint64_t own_bytes, Share& taken, PeerState* peer, Keeping keeping);
    // Moves the requests at the head of the peer's line that its share lets
    // go on into the server's line (with the lock held).
    void peerAdvance(PeerState* peer);
    // Lets in the requests of the server's line that may go now: its head
    // once it fits, and those behind it that pass it (with the lock held);
    // their shares go into grants, to be handed over unlocked.
    void grantReady(Grants& grants);
    // Lets one request of the server's line in (with the lock held): false
    // when its budget is going, which withdraws it.
    bool grant(const std::shared_ptr<Request>& request, Grants& grants);
    static void hand(Grants& grants) noexcept;

    // What every budget sharing this one holds and waits for.
    const std::shared_ptr<Shared> m_shared;
    // Under the shared lock: this budget's server stops.
    bool m_closed = false;
};

}  // namespace KZ
