#include "Utilities/kz_decoded_cost.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_json_long_strings.h"

namespace KZ {
namespace {

// Sizes of the pieces a parsed document is made of (libstdc++ on a 64-bit
// host), and glibc's block for a request: the request and an 8-byte header,
// rounded up to 16, at least 32; from 128 KiB on, a block may be mapped on
// its own, a 16-byte header and the request rounded up to whole pages.
// Measured by the unit tests against the allocator's own count.
constexpr uint64_t kValueBytes = sizeof(json);                  // a value inside its array or the root
constexpr uint64_t kStringObjectBytes = sizeof(json::string_t);  // a string value's heap object
constexpr uint64_t kArrayObjectBytes = sizeof(json::array_t);
constexpr uint64_t kObjectObjectBytes = sizeof(json::object_t);
constexpr uint64_t kBinaryObjectBytes = sizeof(json::binary_t);
// A member's tree node: colour and three links, then the key and the value.
constexpr uint64_t kMemberNodeBytes = 32 + sizeof(json::string_t) + sizeof(json);
// Characters a std::string holds without a heap block of its own.
constexpr uint64_t kInlineChars = 15;

uint64_t heapBlock(uint64_t request)
{
    constexpr uint64_t kMappedFrom = 128 * 1024;
    constexpr uint64_t kPage = 4096;
    if (request >= kMappedFrom) {
        return (request + 16 + kPage - 1) / kPage * kPage;
    }
    const uint64_t block = (request + 8 + 15) / 16 * 16;
    return block < 32 ? 32 : block;
}

// A string's characters, which the document keeps at their length.
uint64_t stringHeap(uint64_t length) { return length <= kInlineChars ? 0 : heapBlock(length + 1); }

// The capacity a vector reaches when it grows one element at a time.
uint64_t grownVectorCapacity(uint64_t count)
{
    uint64_t capacity = 1;
    while (capacity < count) {
        capacity *= 2;
    }
    return count == 0 ? 0 : capacity;
}

class CostCounter {
public:
    explicit CostCounter(uint64_t bound, std::string_view key = std::string_view(), std::string* member = nullptr,
                         const JsonLongStrings* long_strings = nullptr)
        : m_bound(bound), m_key(key), m_member(member), m_long_strings(long_strings)
    {
    }

    uint64_t total() const { return m_total; }

    bool null() { return place(0); }
    bool boolean(bool /*value*/) { return place(0); }
    bool number_integer(json::number_integer_t /*value*/) { return place(0); }
    bool number_unsigned(json::number_unsigned_t /*value*/) { return place(0); }
    bool number_float(json::number_float_t /*value*/, const json::string_t& /*text*/) { return place(0); }
    bool string(json::string_t& value)
    {
        const std::string_view text = read(value);
        if (m_member_next && m_depth == 1) {
            *m_member = std::string(text);
        }
        return place(heapBlock(kStringObjectBytes) + stringHeap(text.size()));
    }
    bool binary(json::binary_t& value)
    {
        // The document keeps a copy of the bytes made at their size.
        const uint64_t data = value.empty() ? 0 : heapBlock(value.size());
        return place(heapBlock(kBinaryObjectBytes) + data);
    }

    bool key(json::string_t& value)
    {
        const std::string_view text = read(value);
        if (m_member != nullptr && m_depth == 1 && !m_is_array[1]) {
            m_member_next = text == m_key;
            if (m_member_next) {
                m_member->clear();  // a later member of the name replaces an earlier one
            }
        }
        return add(heapBlock(kMemberNodeBytes) + stringHeap(text.size()));
    }

    bool start_object(std::size_t /*announced*/) { return open(heapBlock(kObjectObjectBytes), false); }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*announced*/) { return open(heapBlock(kArrayObjectBytes), true); }
    bool end_array() { return close(); }

    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Exception& /*error*/)
    {
        return false;  // the parse that follows reports it
    }

private:
    // The string just read: the text's own when the reader was given an
    // empty one in its place.
    std::string_view read(const json::string_t& value) const
    {
        if (m_long_strings != nullptr) {
            if (const std::optional<std::string_view> text = m_long_strings->justRead()) {
                return *text;
            }
        }
        return value;
    }

    // A value of own heap bytes goes where the document goes on: the root or
    // the next element of the innermost array take its slot and the array's
    // growth; a member's slot was counted with its key.
    bool place(uint64_t own)
    {
        if (m_depth == 1) {
            m_member_next = false;  // the member's value is placed: the next one is another's
        }
        if (m_depth > 0 && m_is_array[m_depth]) {
            const uint64_t before = m_elements[m_depth]++;
            const uint64_t capacity = grownVectorCapacity(before);
            if (before == capacity) {  // full (or never allocated): the buffer doubles
                const uint64_t old_block = before == 0 ? 0 : heapBlock(capacity * kValueBytes);
                own += heapBlock(grownVectorCapacity(before + 1) * kValueBytes) - old_block;
            }
        } else if (m_depth == 0) {
            own += kValueBytes;
        }
        return add(own);
    }

    bool open(uint64_t own, bool is_array)
    {
        if (!place(own)) {
            return false;
        }
        if (m_depth == JsonHelper::max_nesting_depth) {
            return false;  // refused by the parse as nested too deep
        }
        ++m_depth;
        m_is_array[m_depth] = is_array;
        m_elements[m_depth] = 0;
        return true;
    }

    bool close()
    {
        --m_depth;
        return true;
    }

    bool add(uint64_t bytes)
    {
        m_total = bytes > std::numeric_limits<uint64_t>::max() - m_total ? std::numeric_limits<uint64_t>::max()
                                                                          : m_total + bytes;
        return m_total <= m_bound;
    }

    const uint64_t m_bound;
    const std::string_view m_key;
    std::string* const m_member;
    const JsonLongStrings* const m_long_strings;
    bool m_member_next = false;  // the next value placed in the root object is the member's
    uint64_t m_total = 0;
    size_t m_depth = 0;  // containers open; index 0 is the root's place
    std::array<bool, JsonHelper::max_nesting_depth + 1> m_is_array{};
    std::array<uint64_t, JsonHelper::max_nesting_depth + 1> m_elements{};
};

}  // namespace

namespace {

// Counts encoded into counter, made with reading for a JSON text (whose long
// strings are then never held while they are counted).
uint64_t counted(std::string_view encoded, DocumentEncoding encoding, CostCounter& counter,
                 JsonLongStrings& reading)
{
    try {
        if (encoding == DocumentEncoding::Json) {
            json::sax_parse(reading.begin(), reading.end(), &counter, json::input_format_t::json, /*strict=*/true);
        } else {
            json::sax_parse(encoded.data(), encoded.data() + encoded.size(), &counter,
                            json::input_format_t::msgpack, /*strict=*/true);
        }
    } catch (const std::exception&) {
        // Counted up to the fault; the parse that follows reports it.
    }
    return counter.total();
}

// What a value holds besides the slot it sits in (its parent's array or
// member node, or the root's place).
uint64_t heldBeyondSlot(const json& value)
{
    switch (value.type()) {
        case json::value_t::string: {
            const auto& text = value.get_ref<const json::string_t&>();
            return heapBlock(kStringObjectBytes) + (text.capacity() <= kInlineChars ? 0 : heapBlock(text.capacity() + 1));
        }
        case json::value_t::binary: {
            const auto& bytes = value.get_binary();
            return heapBlock(kBinaryObjectBytes) + (bytes.capacity() == 0 ? 0 : heapBlock(bytes.capacity()));
        }
        case json::value_t::array: {
            const auto& elements = value.get_ref<const json::array_t&>();
            return heapBlock(kArrayObjectBytes) +
                   (elements.capacity() == 0 ? 0 : heapBlock(elements.capacity() * kValueBytes));
        }
        case json::value_t::object: {
            uint64_t bytes = heapBlock(kObjectObjectBytes);
            for (const auto& member : value.get_ref<const json::object_t&>()) {
                const uint64_t key = member.first.capacity();
                bytes += heapBlock(kMemberNodeBytes) + (key <= kInlineChars ? 0 : heapBlock(key + 1));
            }
            return bytes;
        }
        default:
            return 0;
    }
}

}  // namespace

uint64_t decodedCost(std::string_view encoded, DocumentEncoding encoding, uint64_t bound)
{
    JsonLongStrings reading(encoded.data(), encoded.size());
    CostCounter counter(bound, std::string_view(), nullptr, &reading);
    return counted(encoded, encoding, counter, reading);
}

uint64_t decodedCost(std::string_view encoded, DocumentEncoding encoding, uint64_t bound, std::string_view key,
                     std::string* member)
{
    member->clear();
    JsonLongStrings reading(encoded.data(), encoded.size());
    CostCounter counter(bound, key, member, &reading);
    return counted(encoded, encoding, counter, reading);
}

uint64_t arrayGrowthMost(std::string_view text)
{
    // Per open container: whether it is an array, the commas and whether a
    // value came directly inside it. Beyond the depth the parse accepts it
    // stops, and so does the scan.
    struct Open {
        bool array;
        uint64_t commas;
        bool any;
    };
    std::vector<Open> open;
    uint64_t largest = 0;  // elements of the largest array
    const auto closed = [&largest](const Open& container) {
        if (container.array && container.any) {
            largest = std::max(largest, container.commas + 1);
        }
    };
    for (size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        if (c == ']' || c == '}') {
            if (!open.empty()) {
                closed(open.back());
                open.pop_back();
            }
            continue;
        }
        if (c == ',') {
            if (!open.empty()) {
                ++open.back().commas;
            }
            continue;
        }
        if (!open.empty()) {
            open.back().any = true;
        }
        if (c == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                if (text[at] == '\\') {
                    ++at;
                }
            }
        } else if (c == '[' || c == '{') {
            if (open.size() == JsonHelper::max_nesting_depth) {
                break;
            }
            open.push_back(Open{c == '[', 0, false});
        }
    }
    for (const Open& container : open) {
        closed(container);
    }
    // The buffer it grew out of last: half its final one.
    const uint64_t old_capacity = grownVectorCapacity(largest) / 2;
    return old_capacity == 0 ? 0 : heapBlock(old_capacity * kValueBytes);
}

uint64_t heldCost(const json& document)
{
    // Walked with a list of its own: a document may nest deeper than the
    // stack would like.
    uint64_t bytes = kValueBytes;
    std::vector<const json*> pending{&document};
    while (!pending.empty()) {
        const json& value = *pending.back();
        pending.pop_back();
        bytes += heldBeyondSlot(value);
        if (value.is_array()) {
            for (const json& element : value) {
                pending.push_back(&element);
            }
        } else if (value.is_object()) {
            for (const auto& member : value.get_ref<const json::object_t&>()) {
                pending.push_back(&member.second);
            }
        }
    }
    return bytes;
}

}  // namespace KZ
