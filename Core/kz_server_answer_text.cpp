#include "Core/kz_server_answer_text.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "Core/kz_server_item_cost.h"
#include "Utilities/kz_error_handling.h"

namespace KZ {

uint64_t AnswerText::pieceCost()
{
    return serverItemCost(kPieceBytes);
}

AnswerText::AnswerText(std::string whole)
{
    if (whole.size() <= kPieceBytes) {
        m_size = whole.size();
        if (!whole.empty()) {
            m_pieces.push_back(std::move(whole));
        }
        return;
    }
    append(whole);
}

AnswerText::AnswerText(AnswerText&& other) noexcept
    : m_charging(std::move(other.m_charging)), m_charge(std::move(other.m_charge)),
      m_pieces(std::move(other.m_pieces)), m_size(std::exchange(other.m_size, 0))
{
}

AnswerText& AnswerText::operator=(AnswerText&& other) noexcept
{
    if (this != &other) {
        m_pieces = std::move(other.m_pieces);
        m_size = std::exchange(other.m_size, 0);
        m_charge = std::move(other.m_charge);
        m_charging = std::move(other.m_charging);
    }
    return *this;
}

void AnswerText::chargeTo(std::shared_ptr<ServerMemoryBudget> budget, std::shared_ptr<ServerMemoryBudget::Peer> peer,
                          std::string what)
{
    assert(m_pieces.empty() && budget);
    m_charging = std::make_unique<Charging>(Charging{std::move(budget), std::move(peer), std::move(what)});
}

ServerMemoryBudget::Share AnswerText::chargeTake()
{
    m_charging.reset();
    return std::move(m_charge);
}

std::vector<std::string> AnswerText::piecesTake()
{
    m_size = 0;
    return std::move(m_pieces);
}

void AnswerText::pieceCharge()
{
    if (!m_charging) {
        return;
    }
    ServerMemoryBudget& budget = *m_charging->budget;
    const uint64_t cost = pieceCost();
    if (m_pieces.empty()) {
        // The first piece never waits, as a request's first bytes never do
        // (kUnwaitedRequestBytes): a small answer is given while frames fill
        // the budget or its peer's commands wait at its share.
        m_charge = budget.add(cost, m_charging->peer.get());
        return;
    }
    ServerMemoryBudget::Share share;
    std::shared_ptr<ServerMemoryBudget::Request> request;
    // No own bytes are named: what the text holds so far must never let a
    // piece in past the limit on the grounds that nothing else is held.
    // A request granted before its withdrawal gives its share back with the
    // grant: the piece is refused all the same, as nothing waits.
    if (!budget.take(cost, 0, &share, [](ServerMemoryBudget::Share&&) {}, &request, m_charging->peer.get())) {
        if (request) {
            budget.withdraw(request);
        }
        KZ_ERROR_ADD(ERROR, ERR_INSUFFICIENT_MEMORY,
                     "AI server: no room for " + m_charging->what + " now: the " + std::to_string(m_size) +
                         " bytes written so far and those other answers, frames and results hold fill the memory "
                         "budget (KZ_SERVER_MAX_HELD_BYTES) or the peer's share of it "
                         "(KZ_SERVER_MAX_HELD_BYTES_PER_PEER); try again later");
    }
    m_charge.merge(std::move(share));
}

void AnswerText::append(std::string_view text)
{
    while (!text.empty()) {
        if (m_pieces.empty() || m_pieces.back().size() >= kPieceBytes) {
            pieceCharge();
            m_pieces.emplace_back();
            m_pieces.back().reserve(kPieceBytes);
        }
        std::string& piece = m_pieces.back();
        const size_t taken = std::min(text.size(), kPieceBytes - std::min(piece.size(), kPieceBytes));
        piece.append(text.data(), taken);
        m_size += taken;
        text.remove_prefix(taken);
    }
}

std::string AnswerText::joined() const
{
    std::string whole;
    whole.reserve(m_size);
    for (const std::string& piece : m_pieces) {
        whole += piece;
    }
    return whole;
}

}  // namespace KZ
