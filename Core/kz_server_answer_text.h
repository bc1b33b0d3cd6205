#pragma once
// The text of an answer for a peer, kept in pieces of at most kPieceBytes.
// Appending fills pieces and never moves what is already there, so an answer
// as large as the listing of a large zoo holds its own size while it is
// built, not that and a copy each time a single string outgrows its room.
// Writers send the pieces in order, and may hand each one over on its own,
// to go as soon as it has been written.
//
// A text may be charged to its peer in the memory budget as it is built
// (chargeTo): each piece is taken from the budget as it begins, so many
// large answers built at once never hold more than the budget lets them,
// not only once each is whole. Nothing waits for room: a piece that does
// not fit now ends the building with an error, and the text's owner drops
// it (what it built and its charge go with it).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/kz_server_memory_budget.h"

namespace KZ {

class AnswerText {
public:
    // What appending fills one piece with before it begins the next.
    static constexpr size_t kPieceBytes = 64 * 1024;
    // What one piece is charged as it begins: its room and an item's
    // bookkeeping (Core/kz_server_item_cost.h).
    static uint64_t pieceCost();

    AnswerText() = default;
    // A text up to kPieceBytes stays one piece, uncopied.
    explicit AnswerText(std::string whole);

    AnswerText(AnswerText&& other) noexcept;
    // What this text held goes before its charge does.
    AnswerText& operator=(AnswerText&& other) noexcept;
    AnswerText(const AnswerText&) = delete;
    AnswerText& operator=(const AnswerText&) = delete;

    // From now on every piece begun is taken from budget for peer (null:
    // the server's alone) without waiting (the first goes in whatever is
    // held, as a request's first bytes do); a later piece that does not fit now
    // makes append raise ERR_INSUFFICIENT_MEMORY, saying there is no room
    // for what (e.g. "the zoo listing") now. Set on an empty text.
    void chargeTo(std::shared_ptr<ServerMemoryBudget> budget, std::shared_ptr<ServerMemoryBudget::Peer> peer,
                  std::string what);
    bool charged() const { return m_charging != nullptr; }
    // What the text was charged as it was built, taken over: the answer's
    // charge until it has been written. Nothing more is charged afterwards.
    ServerMemoryBudget::Share chargeTake();

    void append(std::string_view text);

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const std::vector<std::string>& pieces() const { return m_pieces; }
    // The pieces, taken over (the text is empty afterwards).
    std::vector<std::string> piecesTake();

    // The whole text in one string (a copy): for small answers and tests.
    std::string joined() const;

private:
    struct Charging {
        std::shared_ptr<ServerMemoryBudget> budget;
        std::shared_ptr<ServerMemoryBudget::Peer> peer;
        std::string what;
    };

    // Takes the next piece's room from the budget, or raises.
    void pieceCharge();

    // Declared before the pieces: the pieces go first, then their charge.
    std::unique_ptr<Charging> m_charging;
    ServerMemoryBudget::Share m_charge;
    std::vector<std::string> m_pieces;
    size_t m_size = 0;
};

}  // namespace KZ
