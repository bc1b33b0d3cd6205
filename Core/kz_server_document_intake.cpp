#include "Core/kz_server_document_intake.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "Core/kz_server_item_cost.h"
#include "Utilities/kz_decoded_cost.h"
#include "Utilities/kz_error_handling.h"

namespace KZ {

namespace {

// How often a document waiting for room looks whether it should go on waiting.
constexpr std::chrono::milliseconds kWaitSlice(50);

}  // namespace

ServerMemoryBudget::Share keptChargeOf(ServerMemoryBudget::Share share)
{
    if (!share.keepWithinLimits()) {
        KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                     "AI server: a stream's configuration takes " + std::to_string(share.bytes()) +
                         " bytes of memory once parsed, and what open streams keep would then pass the memory "
                         "budget (KZ_SERVER_MAX_HELD_BYTES) or this peer's share of it "
                         "(KZ_SERVER_MAX_HELD_BYTES_PER_PEER)");
    }
    return share;
}

ServerMemoryBudget::Share ChargedDocument::chargeKeep()
{
    m_document = json();
    return keptChargeOf(std::move(m_charge));
}

void ChargedDocument::reset()
{
    m_document = json();
    m_charge.reset();
}

DocumentIntake::DocumentIntake(std::shared_ptr<ServerMemoryBudget> budget,
                               std::shared_ptr<const ServerMemoryBudget::Peer> peer, std::function<bool()> gone)
    : m_budget(std::move(budget)), m_peer(std::move(peer)), m_gone(std::move(gone))
{
}

uint64_t DocumentIntake::weigh(std::string_view text, uint64_t bound)
{
    return decodedCost(text, DocumentEncoding::Json, bound);
}

ChargedDocument DocumentIntake::parse(std::string_view text, uint64_t own_bytes, const char* what) const
{
    const uint64_t most = std::min(m_budget->peerLimit(), m_budget->limit());
    const uint64_t cost = weigh(text, most);
    if (cost > most) {
        KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                     std::string("AI server: ") + what + " of " + std::to_string(text.size()) +
                         " bytes would take more than " + std::to_string(most) +
                         " bytes of memory once parsed, more than one peer may hold "
                         "(KZ_SERVER_MAX_HELD_BYTES_PER_PEER)");
    }
    const uint64_t kept = m_budget->kept(m_peer.get());
    if (m_peer && kept + cost > most) {
        KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                     std::string("AI server: ") + what + " of " + std::to_string(text.size()) + " bytes takes " +
                         std::to_string(cost) + " bytes of memory once parsed, and this peer's open streams keep " +
                         std::to_string(kept) + " bytes of its share of " + std::to_string(most) +
                         " (KZ_SERVER_MAX_HELD_BYTES_PER_PEER)");
    }
    ServerMemoryBudget::Share charge;
    if (cost <= kUnwaitedRequestBytes) {
        charge = m_budget->add(cost, m_peer.get());
    } else if (!m_gone) {
        // Nothing waits: a request that does not fit now goes at once.
        static const std::function<bool()> kAtOnce = [] { return true; };
        if (!m_budget->takeWaiting(cost, own_bytes, &charge, kAtOnce, std::chrono::milliseconds(0), m_peer.get(),
                                   ServerMemoryBudget::Keeping::Kept)) {
            KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                         std::string("AI server: ") + what + " of " + std::to_string(text.size()) + " bytes takes " +
                             std::to_string(cost) +
                             " bytes of memory once parsed, and there is no room for it in the memory budget now "
                             "(KZ_SERVER_MAX_HELD_BYTES); try again later");
        }
    } else if (!m_budget->takeWaiting(cost, own_bytes, &charge, m_gone, kWaitSlice, m_peer.get(),
                                      ServerMemoryBudget::Keeping::Kept)) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                     std::string("AI server: ") + what + " of " + std::to_string(text.size()) +
                         " bytes was not parsed: " +
                         (m_gone() ? "its requester left while it waited for room in the memory budget"
                                   : "the server stops"));
    }
    json document = JsonHelper::parse(text.data(), text.size(), __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__);
    return ChargedDocument(std::move(document), std::move(charge));
}

}  // namespace KZ
