#pragma once
// A JSON text read by the JSON library with its long strings put aside. The
// library's reader keeps a string twice while it reads it (its characters
// and its raw text, for error messages), each grown a character at a time,
// so a document holding a long string takes several times the string while
// it is read. A long string that needs no decoding (no escapes or control
// characters, valid UTF-8) is put aside instead: the reader sees an empty
// string in its place, and whoever takes the string (a document's builder,
// a count of its cost) takes it from the text itself (justRead), at its
// size. Everything else reaches the reader as it is.
//
// Threads: one reading at a time.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace KZ {

class JsonLongStrings {
public:
    // Strings of at least this many characters are put aside.
    static constexpr size_t kLongString = 1024;

    JsonLongStrings(const char* text, size_t size) : m_text(text, size) {}
    JsonLongStrings(const JsonLongStrings&) = delete;
    JsonLongStrings& operator=(const JsonLongStrings&) = delete;

    // The characters the reader is given, one after another.
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = char;

        Iterator(JsonLongStrings* reading, size_t at) : m_reading(reading), m_at(at) {}
        char operator*() const { return m_reading->m_text[m_at]; }
        Iterator& operator++()
        {
            m_at = m_reading->next(m_at);
            return *this;
        }
        bool operator==(const Iterator& other) const { return m_at == other.m_at; }
        bool operator!=(const Iterator& other) const { return m_at != other.m_at; }

    private:
        JsonLongStrings* m_reading;
        size_t m_at;
    };

    Iterator begin() { return Iterator(this, 0); }
    Iterator end() { return Iterator(this, m_text.size()); }

    // The string the reader has just read (a value or a key), when it was
    // put aside; nothing else. Valid until the reader reads the next one.
    std::optional<std::string_view> justRead() const { return m_just_read; }

    // The most characters the library's reader holds at once of text
    // (JsonHelper::readerRunLongest); with aside, of text as this reading
    // gives it, each string put aside counted as empty. Counted without
    // reading the text as JSON (a malformed text is counted as far as it goes).
    static size_t readerRunLongest(std::string_view text, bool aside);
    // The same run with each character weighed: per_token_char for those
    // of a string or number (the reader keeps them twice, as raw text and as
    // the token), per_other_char for the literals, structure and white
    // space that go on the run after them (kept as raw text only).
    static uint64_t readerRunWeighed(std::string_view text, bool aside, uint64_t per_token_char,
                                     uint64_t per_other_char);

private:
    // The position read after at, past a string put aside when at opens one.
    size_t next(size_t at);
    // Where the string that the quote at at opens closes, when it is to be
    // put aside.
    static std::optional<size_t> asideEnd(std::string_view text, size_t at);

    const std::string_view m_text;
    bool m_in_string = false;
    bool m_escaped = false;
    // The closing quote of the string being put aside, and the string.
    size_t m_aside_end = std::string_view::npos;
    std::string_view m_aside;
    std::optional<std::string_view> m_just_read;
};

}  // namespace KZ
