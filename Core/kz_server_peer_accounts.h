#pragma once
// What each peer of a task server holds, kept as one account per connection
// and grouped by the peer's address, for both servers:
//   - the connection's slot: the server keeps at most KZ_SERVER_MAX_CONNECTIONS
//     open, one peer address at most KZ_SERVER_MAX_CONNECTIONS_PER_PEER of
//     them, so that a peer that takes all it may still leaves room for others;
//     and the connection's descriptors, from the pool every server of the
//     process shares (Core/kz_server_descriptor_pool.h), where one peer
//     address holds at most its part whichever servers it connects to;
//   - its frames in flight: a stream has at most what its model asks and never
//     more than KZ_SERVER_MAX_FRAMES_IN_FLIGHT (the client may ask for less);
//   - its bytes of frames and results, in the server's memory budget, counted
//     at their real cost (Core/kz_server_item_cost.h), within the share one
//     peer address may hold of it (KZ_SERVER_MAX_HELD_BYTES_PER_PEER): every
//     account of an address takes through that address's place in the
//     budget (budgetPeer), so its streams wait at the share without making
//     another peer's wait, and what it held is back when its connections end;
//   - a deadline on progress: once a frame has begun to arrive it must arrive
//     whole within KZ_SERVER_REQUEST_TIMEOUT_S of the time the peer had (time
//     the server made it wait, for room in the budget too, does not count),
//     else the account's overdue action ends the stream, and what it held
//     comes back. An idle stream between frames holds no frame and has no
//     deadline. A wait for room has no deadline of its own: what holds the
//     room moves (frames arriving or running, results being taken) or ends
//     at its own deadline, so the wait is slowed, never failed;
//   - a deadline on the place past its share: a peer whose frame went past
//     its share (one such peer at a time, Core/kz_server_memory_budget.h)
//     holds a place that another peer's frame may wait for; once a result
//     of the holder's connection has waited to be taken for longer than
//     KZ_SERVER_REQUEST_TIMEOUT_S while another peer waits for the place,
//     the overdue action ends the holder's stream (Overdue::Result), and
//     the place is the waiting peer's. A stall ends the stream of the peer
//     that stalls, never of one that waits behind it.
//
// The slot comes back when the account goes: whoever serves the connection
// holds the account exactly as long as the connection is open.
//
// Threads: any. The server calls deadlinesEnforce regularly (a few times a
// second); overdue actions run there, with no lock held, and must not wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Core/kz_server_descriptor_pool.h"
#include "Core/kz_server_memory_budget.h"

namespace KZ {

class ServerPeerAccounts : public std::enable_shared_from_this<ServerPeerAccounts> {
public:
    using Clock = std::chrono::steady_clock;

    // Why an account is overdue: a frame of its peer's did not arrive whole
    // in time, or a result it holds past its peer's share was not taken in
    // time while another peer waits for that place.
    enum class Overdue { Frame, Result };

    struct Limits {
        uint64_t max_connections = 1024;
        uint64_t max_connections_per_peer = 256;
        uint64_t max_frames_in_flight = 32;
        // How long a begun frame may take to arrive whole.
        std::chrono::milliseconds progress_limit = std::chrono::seconds(30);
        // What one connection costs of the descriptor pool.
        uint64_t descriptors_per_connection = 1;
    };

    // The limits the server settings give.
    static Limits limitsFromSettings();
    // The same, with the connection limits lowered to what the pool holds of
    // connections that cost descriptors_per_connection each (what was lowered
    // is logged once, naming server).
    static Limits limitsFromSettings(ServerDescriptorPool& descriptors, uint64_t descriptors_per_connection,
                                     const char* server);

    class Account;

    // descriptors: the pool each connection takes its descriptors from (none:
    // only the limits count).
    static std::shared_ptr<ServerPeerAccounts> create(const Limits& limits,
                                                      std::shared_ptr<ServerMemoryBudget> budget,
                                                      std::shared_ptr<ServerDescriptorPool> descriptors = nullptr);

    // The account of a new connection from the peer at address (as text;
    // the peer is its host, Core/kz_server_peer_key.h), holding its slot and
    // descriptors; empty when the server or that peer holds every slot it
    // may, or the pool has not the descriptors: the connection is to be
    // refused.
    std::shared_ptr<Account> open(const std::string& address);

    // Connections open now, in all and from the peer at address.
    uint64_t openCount() const;
    uint64_t openCount(const std::string& address) const;

    const Limits& limits() const { return m_limits; }
    const std::shared_ptr<ServerMemoryBudget>& budget() const { return m_budget; }

    // Frames a stream may have in flight when its model asks for asked: at
    // least one, at most the server's limit.
    size_t framesInFlight(uint64_t asked) const;

    // Runs the overdue action of every account whose frame is past its
    // deadline (once per deadline).
    void deadlinesEnforce(Clock::time_point now = Clock::now());

    ServerPeerAccounts(const ServerPeerAccounts&) = delete;
    ServerPeerAccounts& operator=(const ServerPeerAccounts&) = delete;

private:
    ServerPeerAccounts(const Limits& limits, std::shared_ptr<ServerMemoryBudget> budget,
                       std::shared_ptr<ServerDescriptorPool> descriptors);
    void close(Account* account) noexcept;

    const Limits m_limits;
    const std::shared_ptr<ServerMemoryBudget> m_budget;
    const std::shared_ptr<ServerDescriptorPool> m_descriptors;
    mutable std::mutex m_mutex;
    std::map<std::string, uint64_t> m_open_per_peer;  // peers with a connection open
    std::set<Account*> m_accounts;                    // open accounts
    uint64_t m_open = 0;
};

// One connection's account; its slot comes back when it goes.
class ServerPeerAccounts::Account {
public:
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // The peer's key (Core/kz_server_peer_key.h).
    const std::string& peer() const { return m_peer; }
    ServerPeerAccounts& accounts() const { return *m_accounts; }
    // The peer's place in the server's memory budget (empty without a
    // budget): what the connection takes from the budget goes through it.
    const std::shared_ptr<ServerMemoryBudget::Peer>& budgetPeer() const { return m_budget_peer; }

    // What ends the connection's stream when it is overdue, told why
    // (replaces the one before). Runs on the enforcing thread with no lock
    // held.
    void overdueActionSet(std::function<void(Overdue)> action);

    // The connection's socket, whose unread bytes show a server that is
    // behind: a frame's deadline does not end it while the kernel holds
    // bytes its client sent that the server has not read (that time is the
    // server's); the next sweep looks again. The descriptor must stay open
    // while a frame's clock runs.
    void unreadWatchSet(int fd);

    // The deadline of the frame being received: frameBegun starts its clock
    // unless it runs already (a frame of several inputs counts as one);
    // serverWaitBegin and serverWaitEnd stop the clock while the server makes
    // the stream wait (its frames in flight, its results not taken);
    // frameWhole ends it.
    void frameBegun(Clock::time_point now = Clock::now());
    void serverWaitBegin(Clock::time_point now = Clock::now());
    void serverWaitEnd(Clock::time_point now = Clock::now());
    void frameWhole();
    // A wait for room in the budget: the frame's clock stops as for a server
    // wait, for as long as the wait lasts.
    void roomWaitBegin(Clock::time_point now = Clock::now());
    void roomWaitEnd(Clock::time_point now = Clock::now());
    // For a connection whose reads do not hold a thread of their own (it
    // parses and hands frames on between them, on threads it shares): from
    // readsGate on, the frame's clock runs only while a read of the client's
    // bytes is pending with nothing left unparsed (readBegin to readEnd), so
    // that its handling, however long the server takes, is never the
    // client's time.
    void readsGate();
    void readBegin(Clock::time_point now = Clock::now());
    void readEnd(Clock::time_point now = Clock::now());

    // The oldest of the connection's results not yet taken whole by its
    // client has waited since then (none: no result waits). Its writer
    // tells each time that changes.
    void resultWaitSet(std::optional<Clock::time_point> since);

    // Whether the connection missed a deadline; and which.
    bool overdue() const;
    std::optional<Overdue> overdueReason() const;

private:
    friend class ServerPeerAccounts;
    Account(std::shared_ptr<ServerPeerAccounts> accounts, std::string peer,
            std::shared_ptr<ServerMemoryBudget::Peer> budget_peer,
            std::unique_ptr<ServerDescriptorPool::Lease> descriptors);
    // The action to run when the deadline passed by now (once), else empty.
    std::function<void()> overdueTake(Clock::time_point now);

    // Whether the frame's clock runs: a frame is due and nothing of the
    // server's holds it.
    bool runningLocked() const;
    // Changes what holds the clock, keeping the time it has left.
    template <class Change>
    void clockChangeLocked(Clock::time_point now, Change change);

    const std::shared_ptr<ServerPeerAccounts> m_accounts;
    const std::string m_peer;
    const std::shared_ptr<ServerMemoryBudget::Peer> m_budget_peer;
    const std::unique_ptr<ServerDescriptorPool::Lease> m_descriptors;
    mutable std::mutex m_mutex;
    bool m_due = false;                 // a frame has begun and is not whole
    Clock::time_point m_deadline{};     // while running
    Clock::duration m_remaining{};      // while due and not running
    bool m_room_waiting = false;
    bool m_server_waiting = false;
    bool m_reads_gated = false;
    bool m_reading = false;
    std::optional<Clock::time_point> m_result_since;
    std::optional<Overdue> m_overdue;
    std::function<void(Overdue)> m_overdue_action;
    int m_unread_fd = -1;
};

}  // namespace KZ
