#include "Core/kz_http_budgeted_socket.h"

#include <algorithm>

#include "Core/kz_server_item_cost.h"

namespace KZ {

namespace {

// The library appends a body to a string whose capacity grows by doubling.
constexpr uint64_t kBytesHeldPerByteRead = kRequestBytesHeldPerByteRead;

}  // namespace

HttpInputAccount::~HttpInputAccount()
{
    withdraw();
}

bool HttpInputAccount::cover(uint64_t bytes, ServerMemoryBudget::Granted granted)
{
    if (m_covered >= bytes) {
        return true;
    }
    const uint64_t cost = (bytes - m_covered) * kBytesHeldPerByteRead;
    if (m_held.bytes() + cost <= kUnwaitedRequestBytes) {
        m_held.merge(m_budget->add(cost, m_peer.get()));
        m_covered = bytes;
        return true;
    }
    ServerMemoryBudget::Share share;
    // Unlike a stream's frame, a request is not let past the budget for
    // what it holds already: bodies that stop half-way would pass it
    // together. A request that cannot get room meets the request time limit.
    if (!m_budget->take(cost, 0, &share, std::move(granted), &m_request, m_peer.get())) {
        return false;  // after a stop it waits for good: the server closes the connection
    }
    m_covered = bytes;
    m_held.merge(std::move(share));
    return true;
}

void HttpInputAccount::grantArrived(ServerMemoryBudget::Share&& share)
{
    m_request.reset();
    m_covered += share.bytes() / kBytesHeldPerByteRead;
    m_held.merge(std::move(share));
}

void HttpInputAccount::arrived(uint64_t bytes)
{
    m_covered -= std::min(m_covered, bytes);
}

void HttpInputAccount::answered()
{
    // Bytes still covered for a read in flight stay counted.
    m_held = m_covered > 0 ? m_budget->add(m_covered * kBytesHeldPerByteRead, m_peer.get())
                           : ServerMemoryBudget::Share();
}

bool HttpInputAccount::withdraw()
{
    if (!m_request) {
        return false;
    }
    const bool withdrawn = m_budget->withdraw(m_request);
    m_request.reset();
    return withdrawn;
}

void HttpBudgetedSocket::abortWaitingRead()
{
    if (m_account && m_abort && m_account->withdraw()) {
        const auto abort = std::move(m_abort);
        m_abort = nullptr;
        abort();
    }
}

}  // namespace KZ
