#pragma once
// UTF-8 text handling for everything the system writes as text: trace and log
// lines, thread names and JSON results. Texts are cut on character
// boundaries, and bytes that are not valid UTF-8 (a Latin-1 file name in an
// error message, say) are replaced before the text is serialised.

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

// Whether every byte of text is part of a valid UTF-8 sequence.
bool utf8Valid(std::string_view text);

}  // namespace KZ
