#include "Utilities/kz_utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace KZ {

namespace {

// The well-formed sequences a lead byte begins (the Unicode Standard's table
// of them): their length, and the range of the byte after the lead, which
// rules out overlong forms, surrogates and code points above U+10FFFF.
// Length 0 for a byte that begins none.
struct LeadRule {
    size_t length;
    unsigned char low;
    unsigned char high;
};

LeadRule leadRule(unsigned char lead)
{
    if (lead < 0x80) {
        return {1, 0, 0};
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return {2, 0x80, 0xBF};
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
    }
    return {0, 0, 0};
}

// Length of the valid UTF-8 sequence starting at text[at], or 0 when the
// bytes there do not form one (overlong forms and surrogates included).
size_t validSequenceLength(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const LeadRule rule = leadRule(byte(at));
    if (rule.length == 1) {
        return 1;
    }
    if (rule.length == 0 || at + rule.length > text.size()) {
        return 0;
    }
    if (byte(at + 1) < rule.low || byte(at + 1) > rule.high) {
        return 0;
    }
    for (size_t i = 2; i < rule.length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return rule.length;
}

// Bytes of the character a lead byte begins (1 for a byte that begins none).
size_t leadLength(unsigned char lead)
{
    return std::max<size_t>(leadRule(lead).length, 1);
}

}  // namespace

size_t utf8CompleteLength(std::string_view text)
{
    // Step back over at most three continuation bytes to the character that
    // the text ends in; drop it when it is not whole.
    size_t start = text.size();
    while (start > 0 && text.size() - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
            const size_t length = leadLength(static_cast<unsigned char>(text[start]));
            return start + length > text.size() ? start : text.size();
        }
    }
    return text.size();
}

size_t utf8CutLength(std::string_view text, size_t limit)
{
    if (text.size() <= limit) {
        return text.size();
    }
    return utf8CompleteLength(text.substr(0, limit));
}

std::string utf8Repaired(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = validSequenceLength(text, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++at;
        } else {
            out.append(text.data() + at, length);
            at += length;
        }
    }
    return out;
}

bool Utf8Validator::feed(const char* data, size_t size)
{
    for (size_t i = 0; i < size && m_valid; ++i) {
        // Plain ASCII, the common case, eight bytes at a time.
        uint64_t word = 0;
        while (m_needed == 0 && i + sizeof word <= size) {
            std::memcpy(&word, data + i, sizeof word);
            if ((word & 0x8080808080808080ull) != 0) {
                break;
            }
            i += sizeof word;
        }
        if (i == size) {
            break;
        }
        const auto byte = static_cast<unsigned char>(data[i]);
        if (m_needed == 0) {
            if (byte < 0x80) {
                continue;
            }
            const LeadRule rule = leadRule(byte);
            m_valid = rule.length > 1;
            m_needed = static_cast<unsigned>(rule.length) - 1;
            m_low = rule.low;
            m_high = rule.high;
        } else {
            m_valid = byte >= m_low && byte <= m_high;
            --m_needed;
            m_low = 0x80;
            m_high = 0xBF;
        }
    }
    return m_valid;
}

bool utf8Valid(std::string_view text)
{
    size_t at = 0;
    while (at < text.size()) {
        // Plain ASCII, the common case, eight bytes at a time.
        uint64_t word = 0;
        if (at + sizeof word <= text.size()) {
            std::memcpy(&word, text.data() + at, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                at += sizeof word;
                continue;
            }
        }
        const size_t length = validSequenceLength(text, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

}  // namespace KZ
