#pragma once
// The file descriptors the task servers of a process give their connections.
// Fixed connection limits do not know how many descriptors the process may
// open: under a low RLIMIT_NOFILE one peer address could take them all with
// idle connections, and the server could then accept no other peer. So every
// server of a process takes its connections' descriptors from one pool, sized
// when the first server starts by the descriptor limit less those already
// open and a reserve kept for the rest of the process (models, devices,
// logs, clients); each connection takes what it really costs, and one peer
// address at most a quarter of the pool. The servers lower their connection
// limits to what fits the pool, and log what they lowered once.
//
// Threads: any. A lease gives its descriptors back when it goes; it keeps the
// pool alive.

#include <cstdint>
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
        uint64_t open = 0;              // open when the pool was made
        uint64_t reserve = 0;           // kept for the rest of the process
        uint64_t total = 0;             // for connections, all servers together
        uint64_t per_peer = 0;          // for the connections of one peer address
    };

    // What a pool gets in a process that may open descriptor_limit
    // descriptors and has open of them open.
    static Capacity capacityFor(uint64_t descriptor_limit, uint64_t open);

    static std::shared_ptr<ServerDescriptorPool> create(const Capacity& capacity);

    // The pool of the process (its soft RLIMIT_NOFILE and the descriptors
    // open now), shared by every task server while one lives.
    static std::shared_ptr<ServerDescriptorPool> processShared();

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

    // count descriptors for a connection of peer (an address as text); empty
    // when the pool, or that peer's part of it, has not that many left.
    std::unique_ptr<Lease> take(const std::string& peer, uint64_t count);

    const Capacity& capacity() const { return m_capacity; }
    uint64_t held() const;
    uint64_t held(const std::string& peer) const;

    // Writes text into the process's log, once for the pool: what a server
    // lowered to fit it.
    void loweredReport(const std::string& text);

    ServerDescriptorPool(const ServerDescriptorPool&) = delete;
    ServerDescriptorPool& operator=(const ServerDescriptorPool&) = delete;

private:
    explicit ServerDescriptorPool(const Capacity& capacity);
    void give(const std::string& peer, uint64_t count) noexcept;

    const Capacity m_capacity;
    mutable std::mutex m_mutex;
    uint64_t m_held = 0;
    std::map<std::string, uint64_t> m_held_per_peer;
    std::set<std::string> m_reported;
};

}  // namespace KZ
