#include "Core/kz_server_command_admission.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "Core/kz_server_item_cost.h"
#include "Core/kz_server_request_room.h"
#include "Utilities/kz_error_handling.h"

namespace KZ {

namespace {

// How often a command waiting for room looks whether it should go on waiting.
constexpr std::chrono::milliseconds kWaitSlice(50);

}  // namespace

CommandAdmission::CommandAdmission(std::shared_ptr<ServerMemoryBudget> budget,
                                   std::shared_ptr<const ServerMemoryBudget::Peer> peer,
                                   std::function<bool()> cannot_arrive, ServerRequestDeadline& deadline,
                                   std::function<void(bool)> waiting, std::function<bool()> bytes_unread)
    : m_budget(std::move(budget)), m_peer(std::move(peer)), m_cannot_arrive(std::move(cannot_arrive)),
      m_deadline(deadline), m_waiting(std::move(waiting)), m_bytes_unread(std::move(bytes_unread))
{
}

void CommandAdmission::lengthCheck(uint64_t length) const
{
    // What admit takes for it could never come past this: its wait would
    // last until its connection ends.
    const uint64_t most = requestHeldMost(*m_budget, m_peer.get());
    if (length * kCostPerByte > most) {
        KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                     "AI server: a command of " + std::to_string(length) + " bytes counts " +
                         std::to_string(length * kCostPerByte) +
                         " bytes while it is read and served, more than one peer may hold beside what its "
                         "streams keep (" +
                         std::to_string(most) + " bytes, KZ_SERVER_MAX_HELD_BYTES_PER_PEER)");
    }
}

bool CommandAdmission::admit(size_t bytes)
{
    uint64_t cost = bytes * kCostPerByte;
    // The first bytes of a command never wait, but count all the same.
    const uint64_t unwaited = std::min(cost, kUnwaitedRequestBytes - std::min(m_unwaited, kUnwaitedRequestBytes));
    if (unwaited > 0) {
        m_held.merge(m_budget->add(unwaited, m_peer.get()));
        m_unwaited += unwaited;
        cost -= unwaited;
    }
    if (cost == 0) {
        return true;
    }
    // What the command holds already is not parked: a command is never let
    // past the budget for it, or commands that stop half-way would pass it
    // together. Its deadline counts only the wait that is its own peer's
    // (known from its first look on), and not the time before it that the
    // client's bytes waited unread for a server that was behind: the wait
    // leaves them unread on purpose, so that is looked at now.
    ServerMemoryBudget::Share share;
    m_waiting(true);
    m_deadline.waitBegin(false, m_bytes_unread());
    const bool taken = m_budget->takeWaitingCounted(
        cost, m_held.bytes(), &share,
        [this](bool counts) {
            m_deadline.waitLook(counts);
            return m_deadline.passed() || m_cannot_arrive();
        },
        kWaitSlice, m_peer.get(), ServerMemoryBudget::Keeping::Passing, ServerMemoryBudget::Taker::Request);
    m_deadline.waitEnd();
    if (!taken) {
        m_refusal = m_cannot_arrive() ? "its connection ended while it waited for room in the memory budget"
                    : m_deadline.passed()
                        ? "it got no room in the memory budget within the request time-out "
                          "(KZ_SERVER_REQUEST_TIMEOUT_S): what its peer holds fills its share "
                          "(KZ_SERVER_MAX_HELD_BYTES_PER_PEER), or what holds the budget waits too"
                        : "the server stops";
        return false;
    }
    m_waiting(false);
    m_held.merge(std::move(share));
    return true;
}

}  // namespace KZ
