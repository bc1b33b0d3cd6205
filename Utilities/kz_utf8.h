#pragma once
// UTF-8 text handling for everything the system writes as text: trace and log
// lines, thread names and JSON results. Texts are cut on character
// boundaries, and bytes that are not valid UTF-8 (a Latin-1 file name in an
// error message, say) are replaced before the text is serialised. Text that
// arrives (a WebSocket text message) is checked as its bytes come.

#include <cstddef>
#include <string>
#include <string_view>

namespace KZ {

// The length of the longest prefix of text, at most limit bytes, that does
// not end inside a multi-byte character. Only an incomplete character at the
// cut is dropped; invalid bytes before it stay (they are repaired on output).
size_t utf8CutLength(std::string_view text, size_t limit);

// The length of text without a multi-byte character cut short at its end
// (for a buffer that a formatting function truncated).
size_t utf8CompleteLength(std::string_view text);

// The text with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD.
std::string utf8Repaired(std::string_view text);

// Checks text that arrives in pieces: the first byte that no valid UTF-8
// text can go on with (overlong forms, surrogates and code points above
// U+10FFFF included) is found as it is fed, not when the text ends.
class Utf8Validator {
public:
    // False from the first invalid byte on; the validator stays invalid.
    bool feed(const char* data, size_t size);
    // Whether every byte fed so far was valid and the last character is whole.
    bool complete() const { return m_valid && m_needed == 0; }
    // Starts a new text.
    void reset() { *this = Utf8Validator(); }

private:
    bool m_valid = true;
    unsigned m_needed = 0;     // continuation bytes still due
    unsigned char m_low = 0;   // range of the next continuation byte
    unsigned char m_high = 0;
};

// Whether every byte of text is part of a valid UTF-8 sequence.
bool utf8Valid(std::string_view text);

}  // namespace KZ
