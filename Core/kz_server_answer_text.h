#pragma once
// The text of an answer for a peer, kept in pieces of at most kPieceBytes.
// Appending fills pieces and never moves what is already there, so an answer
// as large as the listing of a large zoo holds its own size while it is
// built, not that and a copy each time a single string outgrows its room.
// Writers send the pieces in order, and may hand each one over on its own,
// to go as soon as it has been written.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace KZ {

class AnswerText {
public:
    // What appending fills one piece with before it begins the next.
    static constexpr size_t kPieceBytes = 64 * 1024;

    AnswerText() = default;
    // A text up to kPieceBytes stays one piece, uncopied.
    explicit AnswerText(std::string whole);

    AnswerText(AnswerText&&) noexcept = default;
    AnswerText& operator=(AnswerText&&) noexcept = default;
    AnswerText(const AnswerText&) = delete;
    AnswerText& operator=(const AnswerText&) = delete;

    void append(std::string_view text);

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const std::vector<std::string>& pieces() const { return m_pieces; }
    // The pieces, taken over (the text is empty afterwards).
    std::vector<std::string> piecesTake();

    // The whole text in one string (a copy): for small answers and tests.
    std::string joined() const;

private:
    std::vector<std::string> m_pieces;
    size_t m_size = 0;
};

}  // namespace KZ
