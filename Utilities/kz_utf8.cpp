#include "Utilities/kz_utf8.h"

#include <cstdint>
#include <cstring>

namespace KZ {

namespace {

// Length of the valid UTF-8 sequence starting at text[at], or 0 when the
// bytes there do not form one (overlong forms and surrogates included).
size_t validSequenceLength(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    if (byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

size_t leadLength(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 1;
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
