#pragma once
// The bytes of frames and results one task server holds, kept within one
// limit for the whole server (KZ_SERVER_MAX_HELD_BYTES). Each stream is
// bounded by its depth, but many streams together are not: without a common
// limit, clients that send large frames and read nothing could take all the
// host's memory.
//
// A connection takes shares of a frame's bytes as they arrive, before it
// keeps them (a length that lies costs nothing), and holds them until the
// frame's result has left. A result's bytes are added without waiting while
// the result waits to be written: the threads that make results must never
// wait for a client. When a frame's bytes do not fit, its connection reads
// nothing more until enough bytes come back, so its client's sending stops
// (back-pressure); no client is refused or failed for it.
//
// Takers are served in the order they came, so a large frame is not passed
// over for ever by smaller ones; only the rest of a frame already begun goes
// before frames not yet begun (the frame furthest along first), so that
// frames are finished one at a time instead of many being begun together,
// each holding part of the limit. The head of the line is let in whatever its
// size once nothing is held but what the waiting takers hold of their own
// frames (that comes back only after a take): no frame, not even one larger
// than the whole limit, waits for ever; a frame whose bytes stop arriving is
// ended by its connection's progress deadline (ServerPeerAccounts).
//
// Threads: any. A share gives its bytes back when it goes; a share, like a
// waiting request, keeps the budget alive.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace KZ {

class ServerMemoryBudget : public std::enable_shared_from_this<ServerMemoryBudget> {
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
        // Takes other's bytes over (both of the same budget).
        void merge(Share&& other);
        // Gives the bytes back now.
        void reset() noexcept;

    private:
        friend class ServerMemoryBudget;
        Share(std::shared_ptr<ServerMemoryBudget> budget, uint64_t bytes);

        std::shared_ptr<ServerMemoryBudget> m_budget;
        uint64_t m_bytes = 0;
    };

    // Receives the share of a request that had to wait. It runs on the
    // thread whose share gave the room back, possibly with that thread's
    // locks held (or within take): it must only hand the share on (post it
    // to the requester's own thread, or wake a waiting thread).
    using Granted = std::function<void(Share&&)>;

    // A request that waits for room.
    class Request;

    static std::shared_ptr<ServerMemoryBudget> create(uint64_t limit);

    uint64_t limit() const { return m_limit; }
    uint64_t held() const;

    // Adds bytes without waiting (results on their way out).
    Share add(uint64_t bytes);

    // Takes bytes for a frame: at once when they fit and nobody waits before
    // (true, the share in *share), else the request waits in line (false,
    // *request set) and granted receives the share later, unless the request
    // is withdrawn first. own_bytes: what the taker already holds and gives
    // back only after this take (the bytes of its frame so far). After
    // close, a take that fits still goes in; one that does not fails (false,
    // *request left empty).
    bool take(uint64_t bytes, uint64_t own_bytes, Share* share, Granted granted, std::shared_ptr<Request>* request);

    // Withdraws a waiting request: true when its granted will never run,
    // false when it got its share (granted has run or is about to).
    bool withdraw(const std::shared_ptr<Request>& request);

    // take on this thread: waits for the share, asking gone every slice
    // whether the taker still wants it; false when it left first (or the
    // budget closed before the share came). A share granted while gone is
    // asked is kept unless the taker left.
    bool takeWaiting(uint64_t bytes, uint64_t own_bytes, Share* share, const std::function<bool()>& gone,
                     std::chrono::milliseconds slice);

    // The server stops: no request waits any more (their granted never runs)
    // and a take that does not fit at once fails from now on; takes that fit
    // still go in (the frames a stopping server has received), and shares go
    // back as usual.
    void close();

    ServerMemoryBudget(const ServerMemoryBudget&) = delete;
    ServerMemoryBudget& operator=(const ServerMemoryBudget&) = delete;

private:
    explicit ServerMemoryBudget(uint64_t limit) : m_limit(limit) {}

    using Grants = std::deque<std::pair<Granted, Share>>;

    void give(uint64_t bytes) noexcept;
    bool waiting(const std::shared_ptr<Request>& request) const;
    // Whether bytes may be taken now, parked of what is held coming back
    // only after a take (with the lock held).
    bool admissible(uint64_t bytes, uint64_t parked) const;
    // Takes the bytes into taken (empty before) when nobody waits and they
    // may go in now (with the lock held).
    bool takeNowLocked(uint64_t bytes, uint64_t own_bytes, Share& taken);
    // Lets in the requests at the head of the line that may go now (with the
    // lock held); their shares go into grants, to be handed over unlocked.
    void grantReady(Grants& grants);
    static void hand(Grants& grants) noexcept;

    const uint64_t m_limit;
    mutable std::mutex m_mutex;
    uint64_t m_held = 0;
    // The own bytes of the requests in line: held, but back only after a take.
    uint64_t m_parked = 0;
    std::deque<std::shared_ptr<Request>> m_line;
    bool m_closed = false;
};

}  // namespace KZ
