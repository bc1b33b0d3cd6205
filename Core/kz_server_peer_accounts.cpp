#include "Core/kz_server_peer_accounts.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Core/kz_server_peer_key.h"
#include "Core/kz_server_request_deadline.h"
#include "Core/kz_server_settings.h"

namespace KZ {

// ---------------------------------------------------------------- accounts

ServerPeerAccounts::Limits ServerPeerAccounts::limitsFromSettings()
{
    Limits limits;
    limits.max_connections = ServerSettings::maxConnections();
    limits.max_connections_per_peer = ServerSettings::maxConnectionsPerPeer();
    limits.max_frames_in_flight = ServerSettings::maxFramesInFlight();
    limits.progress_limit = ServerSettings::requestTimeout();
    return limits;
}

ServerPeerAccounts::Limits ServerPeerAccounts::limitsFromSettings(ServerDescriptorPool& descriptors,
                                                                  uint64_t descriptors_per_connection,
                                                                  const char* server)
{
    Limits limits = limitsFromSettings();
    limits.descriptors_per_connection = std::max<uint64_t>(1, descriptors_per_connection);
    const auto& capacity = descriptors.capacity();
    const uint64_t fit = std::max<uint64_t>(1, capacity.total / limits.descriptors_per_connection);
    const uint64_t fit_per_peer = std::max<uint64_t>(1, capacity.per_peer / limits.descriptors_per_connection);
    if (limits.max_connections <= fit && limits.max_connections_per_peer <= fit_per_peer) {
        return limits;
    }
    const uint64_t asked = limits.max_connections;
    const uint64_t asked_per_peer = limits.max_connections_per_peer;
    limits.max_connections = std::min(limits.max_connections, fit);
    limits.max_connections_per_peer = std::min(limits.max_connections_per_peer, fit_per_peer);
    descriptors.loweredReport(
        std::string(server) + ": connection limits lowered to the descriptors the process may open: at most " +
        std::to_string(limits.max_connections) + " connections (KZ_SERVER_MAX_CONNECTIONS " + std::to_string(asked) +
        "), " + std::to_string(limits.max_connections_per_peer) + " from one address (KZ_SERVER_MAX_CONNECTIONS_PER_PEER " +
        std::to_string(asked_per_peer) + "); " + std::to_string(capacity.total) + " of the limit of " +
        std::to_string(capacity.descriptor_limit) + " descriptors (RLIMIT_NOFILE) go to the connections of all servers, " +
        std::to_string(capacity.per_peer) + " to one address's, " + std::to_string(limits.descriptors_per_connection) +
        " per connection");
    return limits;
}

std::shared_ptr<ServerPeerAccounts> ServerPeerAccounts::create(const Limits& limits,
                                                               std::shared_ptr<ServerMemoryBudget> budget,
                                                               std::shared_ptr<ServerDescriptorPool> descriptors)
{
    return std::shared_ptr<ServerPeerAccounts>(
        new ServerPeerAccounts(limits, std::move(budget), std::move(descriptors)));
}

ServerPeerAccounts::ServerPeerAccounts(const Limits& limits, std::shared_ptr<ServerMemoryBudget> budget,
                                       std::shared_ptr<ServerDescriptorPool> descriptors)
    : m_limits(limits), m_budget(std::move(budget)), m_descriptors(std::move(descriptors))
{
}

std::shared_ptr<ServerPeerAccounts::Account> ServerPeerAccounts::open(const std::string& address)
{
    const std::string peer = serverPeerKey(address);
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_open_per_peer.find(peer);
    const uint64_t of_peer = found == m_open_per_peer.end() ? 0 : found->second;
    if (m_open >= m_limits.max_connections || of_peer >= m_limits.max_connections_per_peer) {
        return nullptr;
    }
    std::unique_ptr<ServerDescriptorPool::Lease> descriptors;
    if (m_descriptors) {
        descriptors = m_descriptors->take(peer, m_limits.descriptors_per_connection);
        if (!descriptors) {
            return nullptr;  // the servers of the process, or this peer, hold the descriptors they may
        }
    }
    std::shared_ptr<Account> account(
        new Account(shared_from_this(), peer, m_budget ? m_budget->peer(peer) : nullptr, std::move(descriptors)));
    ++m_open_per_peer[peer];
    ++m_open;
    m_accounts.insert(account.get());
    return account;
}

uint64_t ServerPeerAccounts::openCount() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
}

uint64_t ServerPeerAccounts::openCount(const std::string& address) const
{
    const std::string peer = serverPeerKey(address);
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_open_per_peer.find(peer);
    return it == m_open_per_peer.end() ? 0 : it->second;
}

size_t ServerPeerAccounts::framesInFlight(uint64_t asked) const
{
    return static_cast<size_t>(std::max<uint64_t>(1, std::min(asked, m_limits.max_frames_in_flight)));
}

void ServerPeerAccounts::deadlinesEnforce(Clock::time_point now)
{
    std::vector<std::function<void()>> actions;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (Account* account : m_accounts) {
            if (auto action = account->overdueTake(now)) {
                actions.push_back(std::move(action));
            }
        }
    }
    for (const auto& action : actions) {
        try {
            action();
        } catch (...) {
            // The connection is going anyway.
        }
    }
}

void ServerPeerAccounts::close(Account* account) noexcept
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_accounts.erase(account) == 0) {
        return;
    }
    --m_open;
    const auto it = m_open_per_peer.find(account->m_peer);
    if (it != m_open_per_peer.end() && --it->second == 0) {
        m_open_per_peer.erase(it);
    }
}

// ---------------------------------------------------------------- one account

ServerPeerAccounts::Account::Account(std::shared_ptr<ServerPeerAccounts> accounts, std::string peer,
                                     std::shared_ptr<ServerMemoryBudget::Peer> budget_peer,
                                     std::unique_ptr<ServerDescriptorPool::Lease> descriptors)
    : m_accounts(std::move(accounts)), m_peer(std::move(peer)), m_budget_peer(std::move(budget_peer)),
      m_descriptors(std::move(descriptors))
{
}

ServerPeerAccounts::Account::~Account()
{
    m_accounts->close(this);
}

void ServerPeerAccounts::Account::overdueActionSet(std::function<void(Overdue)> action)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_overdue_action = std::move(action);
}

void ServerPeerAccounts::Account::unreadWatchSet(int fd)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_unread_fd = fd;
}

bool ServerPeerAccounts::Account::runningLocked() const
{
    return m_due && !m_room_waiting && !m_server_waiting && (!m_reads_gated || m_reading);
}

template <class Change>
void ServerPeerAccounts::Account::clockChangeLocked(Clock::time_point now, Change change)
{
    if (runningLocked()) {
        m_remaining = std::max<Clock::duration>(Clock::duration::zero(), m_deadline - now);
    }
    change();
    if (runningLocked()) {
        m_deadline = now + m_remaining;
    }
}

void ServerPeerAccounts::Account::frameBegun(Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_due || m_overdue) {
        return;  // a frame of several inputs counts as one
    }
    m_remaining = m_accounts->m_limits.progress_limit;
    clockChangeLocked(now, [this] { m_due = true; });
}

void ServerPeerAccounts::Account::serverWaitBegin(Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    clockChangeLocked(now, [this] { m_server_waiting = true; });
}

void ServerPeerAccounts::Account::serverWaitEnd(Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    clockChangeLocked(now, [this] { m_server_waiting = false; });
}

void ServerPeerAccounts::Account::frameWhole()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_due = false;
    m_room_waiting = false;
}

void ServerPeerAccounts::Account::roomWaitBegin(Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_overdue) {
        return;
    }
    clockChangeLocked(now, [this] { m_room_waiting = true; });
}

void ServerPeerAccounts::Account::roomWaitEnd(Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    clockChangeLocked(now, [this] { m_room_waiting = false; });
}

void ServerPeerAccounts::Account::readsGate()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    clockChangeLocked(Clock::now(), [this] { m_reads_gated = true; });
}

void ServerPeerAccounts::Account::readBegin(Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    clockChangeLocked(now, [this] { m_reading = true; });
}

void ServerPeerAccounts::Account::readEnd(Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    clockChangeLocked(now, [this] { m_reading = false; });
}

void ServerPeerAccounts::Account::resultWaitSet(std::optional<Clock::time_point> since)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_result_since = since;
}

bool ServerPeerAccounts::Account::overdue() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_overdue.has_value();
}

std::optional<ServerPeerAccounts::Overdue> ServerPeerAccounts::Account::overdueReason() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_overdue;
}

std::function<void()> ServerPeerAccounts::Account::overdueTake(Clock::time_point now)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_overdue) {
        return nullptr;
    }
    const auto& limit = m_accounts->m_limits.progress_limit;
    if (runningLocked() && now >= m_deadline) {
        if (requestBytesUnread(m_unread_fd)) {
            return nullptr;  // the client's bytes wait for the server
        }
        m_overdue = Overdue::Frame;
    } else if (m_result_since && now - *m_result_since >= limit && m_accounts->m_budget &&
               m_accounts->m_budget->pastShareWanted(m_budget_peer.get())) {
        // Its peer holds the place past its share, which another peer's
        // frame waits for, and its client has not taken a result whole
        // within the limit: the stall is its own.
        m_overdue = Overdue::Result;
    } else {
        return nullptr;
    }
    m_due = false;
    if (!m_overdue_action) {
        return [] {};
    }
    return [action = m_overdue_action, reason = *m_overdue] { action(reason); };
}

}  // namespace KZ
