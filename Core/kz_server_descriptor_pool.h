#pragma once
// The file descriptors the task servers of a process give their connections.
// Fixed connection limits do not know how many descriptors the process may
// open: under a low RLIMIT_NOFILE one peer address could take them all with
// idle connections, and the server could then accept no other peer. So every
// server of a process takes its connections' descriptors from one pool,
// whatever the limit does: the descriptor limit less those open besides the
// connections' and a reserve kept for the rest of the process (models,
// devices, logs, clients). The pool follows the limit: each take reads the
// soft RLIMIT_NOFILE, and each server's start counts the descriptors open
// besides the connections' anew, so that a host program that raises or
// lowers the limit between its servers still has one pool, sized by what the
// process may open now. Each connection takes what it really costs, and one
// peer host (Core/kz_server_peer_key.h) at most a quarter of the pool as it
// is at the take (after a lowered limit, what was taken before stays until
// its connection ends, but no more is given past the new bounds). The
// servers lower their connection limits to what fits the pool when they
// start, and log what they lowered once.
//
// Threads: any. A lease gives its descriptors back when it goes; it keeps the
// pool alive.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace KZ {

class ServerDescriptorPool : public std::enable_shared_from_this<ServerDescriptorPool> {
public:
    struct Capacity {
        uint64_t descriptor_limit = 0;  // the process's soft limit
        uint64_t open = 0;              // open besides the connections' (when last counted)
        uint64_t reserve = 0;           // kept for the rest of the process
        uint64_t total = 0;             // for connections, all servers together
        uint64_t per_peer = 0;          // for the connections of one peer address
    };

    // What a pool gets in a process that may open descriptor_limit
    // descriptors and has open of them open.
    static Capacity capacityFor(uint64_t descriptor_limit, uint64_t open);

    // A pool of a fixed capacity.
    static std::shared_ptr<ServerDescriptorPool> create(const Capacity& capacity);

    // A pool that follows the descriptor limit limit() gives, read at each
    // take, in a process with open descriptors open besides its connections'.
    using LimitSource = std::function<uint64_t()>;
    static std::shared_ptr<ServerDescriptorPool> create(LimitSource limit, uint64_t open);

    // The one pool of the process, shared by every task server while one
    // lives: it follows the soft RLIMIT_NOFILE, and counts the descriptors
    // open besides its connections' anew at each call (a server's start).
    static std::shared_ptr<ServerDescriptorPool> processShared();

    // The process has open descriptors open now, its connections' among them.
    void recount(uint64_t open);

    // Descriptors held by one connection, until it goes.
    class Lease {
    public:
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

    private:
        friend class ServerDescriptorPool;
        Lease(std::shared_ptr<ServerDescriptorPool> pool, std::string peer, uint64_t count);

        const std::shared_ptr<ServerDescriptorPool> m_pool;
        const std::string m_peer;
        const uint64_t m_count;
    };

    // count descriptors for a connection of the peer at address (as text);
    // empty when the pool, or that peer's part of it, has not that many left
    // under the limit of now.
    std::unique_ptr<Lease> take(const std::string& address, uint64_t count);

    // The pool under the limit of now.
    Capacity capacity() const;
    uint64_t held() const;
    uint64_t held(const std::string& address) const;

    // Writes text into the process's log, once for the pool: what a server
    // lowered to fit it.
    void loweredReport(const std::string& text);

    ServerDescriptorPool(const ServerDescriptorPool&) = delete;
    ServerDescriptorPool& operator=(const ServerDescriptorPool&) = delete;

private:
    ServerDescriptorPool(const Capacity& capacity, LimitSource limit);
    void give(const std::string& peer, uint64_t count) noexcept;
    // Reads the limit anew (a pool that follows one); m_mutex held.
    const Capacity& capacityNow() const;

    const LimitSource m_limit;  // empty: a fixed capacity
    mutable std::mutex m_mutex;
    mutable Capacity m_capacity;
    uint64_t m_held = 0;
    std::map<std::string, uint64_t> m_held_per_peer;
    std::set<std::string> m_reported;
};

}  // namespace KZ
