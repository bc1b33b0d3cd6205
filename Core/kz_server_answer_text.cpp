#include "Core/kz_server_answer_text.h"

#include <algorithm>
#include <utility>

namespace KZ {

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

std::vector<std::string> AnswerText::piecesTake()
{
    m_size = 0;
    return std::move(m_pieces);
}

void AnswerText::append(std::string_view text)
{
    m_size += text.size();
    while (!text.empty()) {
        if (m_pieces.empty() || m_pieces.back().size() >= kPieceBytes) {
            m_pieces.emplace_back();
            m_pieces.back().reserve(kPieceBytes);
        }
        std::string& piece = m_pieces.back();
        const size_t taken = std::min(text.size(), kPieceBytes - std::min(piece.size(), kPieceBytes));
        piece.append(text.data(), taken);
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
