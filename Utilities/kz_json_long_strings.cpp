#include "Utilities/kz_json_long_strings.h"

#include <algorithm>

#include "Utilities/kz_utf8.h"

namespace KZ {

std::optional<size_t> JsonLongStrings::asideEnd(std::string_view text, size_t at)
{
    // Only as far as the first character that needs decoding, and no
    // further than the closing quote.
    size_t close = at + 1;
    while (close < text.size()) {
        const char c = text[close];
        if (c == '"') {
            break;
        }
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20) {
            return std::nullopt;
        }
        ++close;
    }
    if (close >= text.size() || close - at - 1 < kLongString || !utf8Valid(text.substr(at + 1, close - at - 1))) {
        return std::nullopt;
    }
    return close;
}

size_t JsonLongStrings::next(size_t at)
{
    const char c = m_text[at];
    if (m_in_string) {
        if (m_escaped) {
            m_escaped = false;
        } else if (c == '\\') {
            m_escaped = true;
        } else if (c == '"') {
            m_in_string = false;
            if (at == m_aside_end) {
                m_just_read = m_aside;
                m_aside_end = std::string_view::npos;
            }
        }
        return at + 1;
    }
    if (c != '"') {
        return at + 1;
    }
    m_in_string = true;
    m_just_read.reset();
    if (const std::optional<size_t> close = asideEnd(m_text, at)) {
        m_aside_end = *close;
        m_aside = m_text.substr(at + 1, *close - at - 1);
        return *close;  // the reader sees the closing quote next
    }
    return at + 1;
}

size_t JsonLongStrings::readerRunLongest(std::string_view text, bool aside)
{
    return static_cast<size_t>(readerRunWeighed(text, aside, 1, 1));
}

uint64_t JsonLongStrings::readerRunWeighed(std::string_view text, bool aside, uint64_t per_token_char,
                                           uint64_t per_other_char)
{
    const auto scalarChar = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
    };
    const size_t size = text.size();
    uint64_t longest = 0;
    uint64_t run = 0;
    for (size_t at = 0; at < size; ++at) {
        const char c = text[at];
        if (c == '"') {
            // A string's bytes, escapes and all, up to its closing quote; a
            // string put aside is read as an empty one.
            run = per_token_char;
            if (aside) {
                if (const std::optional<size_t> close = asideEnd(text, at)) {
                    at = *close;
                    run = 2 * per_token_char;
                    longest = std::max(longest, run);
                    continue;
                }
            }
            for (++at; at < size; ++at) {
                run += per_token_char;
                if (text[at] == '\\' && at + 1 < size) {
                    ++at;
                    run += per_token_char;
                } else if (text[at] == '"') {
                    break;
                }
            }
        } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
            // The reader begins its buffer afresh at a number, but a literal
            // (true, false, null) goes on the run before it.
            const bool number = c == '-' || (c >= '0' && c <= '9');
            if (number) {
                run = 0;
            }
            for (; at < size && scalarChar(text[at]); ++at) {
                run += number ? per_token_char : per_other_char;
            }
            --at;
        } else {
            run += per_other_char;
        }
        longest = std::max(longest, run);
    }
    return longest;
}

}  // namespace KZ
