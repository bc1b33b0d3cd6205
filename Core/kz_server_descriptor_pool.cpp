/*
 * Sizes a pool of file descriptors from the process's limit and lends parts of it to connections
 * as leases. A take bounds the pool by the limit of now, checks the whole pool and then the peer's
 * part, and books the count under both; the lease's destructor books it back through give. The
 * mutex guards the capacity and both counts, and a lease shares ownership of the pool, so the pool
 * is still there when the last one goes.
 */
#include "Core/kz_server_descriptor_pool.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "Core/kz_server_peer_key.h"
#include "Utilities/kz_file_logger.h"
#include "Utilities/kz_process_shared.h"

namespace KZ {

namespace {

// The least kept for the rest of the process, and the part of the limit kept
// when that is more.
constexpr uint64_t kLeastReserve = 32;
constexpr uint64_t kReserveDivisor = 8;
// One peer address's part of the pool.
constexpr uint64_t kPeerDivisor = 4;

// A failed read and an unlimited limit both give the largest number, so capacityFor needs no
// special case for either.
uint64_t softDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

// The descriptors the process has open (not counting the one that lists them).
uint64_t openDescriptors()
{
    DIR* const listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) {
        return 0;
    }
    uint64_t open = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] != '.') {
            ++open;
        }
    }
    ::closedir(listing);
    // The listing holds a descriptor of its own, taken off here: entries 0, 1, 2 and 3 beside the
    // two dot entries count as 3.
    return open > 0 ? open - 1 : 0;
}

}  // namespace

ServerDescriptorPool::Capacity ServerDescriptorPool::capacityFor(uint64_t descriptor_limit, uint64_t open)
{
    Capacity capacity;
    capacity.descriptor_limit = descriptor_limit;
    capacity.open = open;
    const uint64_t free = descriptor_limit > open ? descriptor_limit - open : 0;
    // With a limit of 1024 and 24 open, 1000 are free, the reserve is 128, the total 872 and a
    // peer's part 218. With a limit of 40 and 10 open, the reserve of 32 is cut to half of the 30
    // free, so 15 are left for connections.
    capacity.reserve = std::min(std::max(kLeastReserve, descriptor_limit / kReserveDivisor), free / 2);
    capacity.total = free - capacity.reserve;
    capacity.per_peer = std::max<uint64_t>(1, capacity.total / kPeerDivisor);
    return capacity;
}

std::shared_ptr<ServerDescriptorPool> ServerDescriptorPool::create(const Capacity& capacity)
{
    return std::shared_ptr<ServerDescriptorPool>(new ServerDescriptorPool(capacity, nullptr));
}

std::shared_ptr<ServerDescriptorPool> ServerDescriptorPool::create(LimitSource limit, uint64_t open)
{
    const Capacity capacity = capacityFor(limit(), open);
    return std::shared_ptr<ServerDescriptorPool>(new ServerDescriptorPool(capacity, std::move(limit)));
}

std::shared_ptr<ServerDescriptorPool> ServerDescriptorPool::processShared()
{
    // Never destroyed: servers may outlive static destruction. One key: one
    // pool whatever the limit, which each take reads anew.
    static auto* const pools = new ProcessShared<int, ServerDescriptorPool>();
    bool made = false;
    auto pool = pools->get(0, [&made] {
        made = true;
        return create(&softDescriptorLimit, openDescriptors());
    });
    // A pool made by this call has just been counted; one that already lived holds an older count
    // and is counted anew.
    if (!made) {
        pool->recount(openDescriptors());
    }
    return pool;
}

ServerDescriptorPool::ServerDescriptorPool(const Capacity& capacity, LimitSource limit)
    : m_limit(std::move(limit)), m_capacity(capacity)
{
}

void ServerDescriptorPool::recount(uint64_t open)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_limit) {
        // Leased descriptors are among the open ones and must not shrink the pool twice: with 60
        // open and 40 held, 20 count as the rest of the process.
        m_capacity = capacityFor(m_limit(), open - std::min(open, m_held));
    }
}

const ServerDescriptorPool::Capacity& ServerDescriptorPool::capacityNow() const
{
    if (m_limit) {
        const uint64_t limit = m_limit();
        // Only a changed limit costs a new calculation; the open count stays that of the last
        // recount. The reference returned is into m_capacity, so it may be used only while the
        // mutex is held.
        if (limit != m_capacity.descriptor_limit) {
            m_capacity = capacityFor(limit, m_capacity.open);
        }
    }
    return m_capacity;
}

ServerDescriptorPool::Capacity ServerDescriptorPool::capacity() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return capacityNow();
}

std::unique_ptr<ServerDescriptorPool::Lease> ServerDescriptorPool::take(const std::string& address, uint64_t count)
{
    const std::string peer = serverPeerKey(address);
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const Capacity& capacity = capacityNow();
        const auto found = m_held_per_peer.find(peer);
        const uint64_t of_peer = found == m_held_per_peer.end() ? 0 : found->second;
        // After a lowered limit more may be held than the pool now has.
        if (count > capacity.total - std::min(m_held, capacity.total) ||
            count > capacity.per_peer - std::min(of_peer, capacity.per_peer)) {
            return nullptr;
        }
        m_held += count;
        m_held_per_peer[peer] = of_peer + count;
    }
    // The lock is already released here, as give takes the same mutex. If the lease cannot be
    // made, no destructor will return the count, so it is given back by hand.
    try {
        return std::unique_ptr<Lease>(new Lease(shared_from_this(), peer, count));
    } catch (...) {
        give(peer, count);
        throw;
    }
}

uint64_t ServerDescriptorPool::held() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

uint64_t ServerDescriptorPool::held(const std::string& address) const
{
    const std::string peer = serverPeerKey(address);
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_held_per_peer.find(peer);
    return found == m_held_per_peer.end() ? 0 : found->second;
}

void ServerDescriptorPool::loweredReport(const std::string& text)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // The text is marked as told under the lock, and the log is written after it, so a slow
        // log holds up no take.
        if (!m_reported.insert(text).second) {
            return;
        }
    }
    FileLogger::get_FileLogger()._log("%s\n", text.c_str());
}

void ServerDescriptorPool::give(const std::string& peer, uint64_t count) noexcept
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_held -= std::min(count, m_held);
    const auto found = m_held_per_peer.find(peer);
    if (found != m_held_per_peer.end()) {
        found->second -= std::min(count, found->second);
        // A peer holding nothing loses its entry, or the map would grow with each new address.
        if (found->second == 0) {
            m_held_per_peer.erase(found);
        }
    }
}

ServerDescriptorPool::Lease::Lease(std::shared_ptr<ServerDescriptorPool> pool, std::string peer, uint64_t count)
    : m_pool(std::move(pool)), m_peer(std::move(peer)), m_count(count)
{
}

ServerDescriptorPool::Lease::~Lease()
{
    m_pool->give(m_peer, m_count);
}

}  // namespace KZ
