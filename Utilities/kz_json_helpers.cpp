#include "Utilities/kz_json_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/kz_decoded_cost.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_json_long_strings.h"
#include "Utilities/kz_tensor_structs.h"
#include "Utilities/kz_utf8.h"

namespace KZ {

bool jsonKeyExist(const json& document, const std::string& section, int index, const std::string& key)
{
    if (!document.is_object()) {
        return false;
    }
    if (section.empty()) {
        return document.contains(key);
    }
    const auto section_it = document.find(section);
    if (section_it == document.end() || !section_it->is_array()) {
        return false;
    }
    if (index < 0 || static_cast<size_t>(index) >= section_it->size()) {
        return false;
    }
    const json& element = (*section_it)[static_cast<size_t>(index)];
    return element.is_object() && element.contains(key);
}

template <typename Integer>
bool jsonNumberFits(const json& value)
{
    using limits = std::numeric_limits<Integer>;
    switch (value.type()) {
    case json::value_t::number_integer: {
        const int64_t number = value.get_ref<const json::number_integer_t&>();
        if (number < 0) {
            return std::is_signed_v<Integer> && number >= static_cast<int64_t>(limits::min());
        }
        return static_cast<uint64_t>(number) <= static_cast<uint64_t>(limits::max());
    }
    case json::value_t::number_unsigned:
        return value.get_ref<const json::number_unsigned_t&>() <= static_cast<uint64_t>(limits::max());
    case json::value_t::number_float: {
        // The conversion truncates toward zero; the bounds are exact powers of
        // two as doubles, so the comparisons are exact too.
        const double truncated = std::trunc(value.get_ref<const json::number_float_t&>());
        return truncated >= static_cast<double>(limits::min()) &&
               truncated < static_cast<double>(limits::max()) + 1.0;
    }
    default:
        return true;
    }
}

template bool jsonNumberFits<int>(const json&);
template bool jsonNumberFits<unsigned>(const json&);
template bool jsonNumberFits<int64_t>(const json&);
template bool jsonNumberFits<uint64_t>(const json&);

namespace {

// The addressed value; the caller has checked that it exists.
const json& addressedValue(const json& document, const std::string& section, int index, const std::string& key)
{
    if (section.empty()) {
        return document.at(key);
    }
    return document.at(section).at(static_cast<size_t>(index)).at(key);
}

// Refuses the integers of a value read as T that T cannot hold, instead of
// letting the conversion wrap them (or, for fractions, leave them undefined).
// Walks only as deep as T's own nesting.
template <typename T>
struct IntegerRangeCheck {
    static void check(const json&, const std::string&) {}
};

template <typename Integer>
struct IntegerRangeCheckScalar {
    static void check(const json& value, const std::string& key)
    {
        if (!jsonNumberFits<Integer>(value)) {
            throw json::out_of_range::create(
                406, "number " + value.dump() + " of '" + key + "' is out of the range of its type", nullptr);
        }
    }
};

template <>
struct IntegerRangeCheck<int> : IntegerRangeCheckScalar<int> {};
template <>
struct IntegerRangeCheck<size_t> : IntegerRangeCheckScalar<size_t> {};

template <typename Element>
struct IntegerRangeCheck<std::vector<Element>> {
    static void check(const json& value, const std::string& key)
    {
        if (value.is_array()) {
            for (const json& element : value) {
                IntegerRangeCheck<Element>::check(element, key);
            }
        }
    }
};

template <typename Mapped>
struct IntegerRangeCheck<std::map<std::string, Mapped>> {
    static void check(const json& value, const std::string& key)
    {
        if (value.is_object()) {
            for (const auto& member : value.items()) {
                IntegerRangeCheck<Mapped>::check(member.value(), key);
            }
        }
    }
};

// The addressed value, which exists, converted to T.
template <typename T>
T addressedValueGet(const json& document, const std::string& section, int index, const std::string& key)
{
    const json& value = addressedValue(document, section, index, key);
    IntegerRangeCheck<T>::check(value, key);
    return value.get<T>();
}

}  // namespace

template <typename T>
T jsonGetOptionalValue(const json& document, const std::string& section, int index, const std::string& key,
                       const T& default_value)
{
    if (jsonKeyExist(document, section, index, key)) {
        return addressedValueGet<T>(document, section, index, key);
    }
    return default_value;
}

template <typename T>
T jsonGetMandatoryValue(const json& document, const std::string& section, int index, const std::string& key)
{
    if (jsonKeyExist(document, section, index, key)) {
        return addressedValueGet<T>(document, section, index, key);
    }
    std::string message = "Incorrect JSON configuration: parameter '" + key + "'";
    if (!section.empty()) {
        message += " in section '" + section + "[ " + std::to_string(index) + " ]'";
    }
    message += " is missing";
    KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, message);
}

#define KZ_INSTANTIATE_OPTIONAL(T)                                                                                \
    template T jsonGetOptionalValue<T>(const json&, const std::string&, int, const std::string&, const T&);
KZ_INSTANTIATE_OPTIONAL(bool)
KZ_INSTANTIATE_OPTIONAL(int)
KZ_INSTANTIATE_OPTIONAL(std::string)
KZ_INSTANTIATE_OPTIONAL(double)
KZ_INSTANTIATE_OPTIONAL(float)
KZ_INSTANTIATE_OPTIONAL(size_t)
KZ_INSTANTIATE_OPTIONAL(json)
KZ_INSTANTIATE_OPTIONAL(std::vector<float>)
KZ_INSTANTIATE_OPTIONAL(std::vector<int>)
KZ_INSTANTIATE_OPTIONAL(std::vector<std::string>)
KZ_INSTANTIATE_OPTIONAL(std::vector<std::vector<std::vector<int>>>)
// Further value types of the model-parameter table (InputShape,
// InputMelFrequencyRange, Connections).
using IntVectorMap = std::map<std::string, std::vector<int>>;
KZ_INSTANTIATE_OPTIONAL(std::vector<size_t>)
KZ_INSTANTIATE_OPTIONAL(std::vector<double>)
KZ_INSTANTIATE_OPTIONAL(IntVectorMap)
#undef KZ_INSTANTIATE_OPTIONAL

template int jsonGetMandatoryValue<int>(const json&, const std::string&, int, const std::string&);
template std::string jsonGetMandatoryValue<std::string>(const json&, const std::string&, int, const std::string&);

// The typed read of a model parameter has a mandatory form for every value
// type of the parameter table.
#define KZ_INSTANTIATE_MANDATORY(T) \
    template T jsonGetMandatoryValue<T>(const json&, const std::string&, int, const std::string&);
KZ_INSTANTIATE_MANDATORY(bool)
KZ_INSTANTIATE_MANDATORY(double)
KZ_INSTANTIATE_MANDATORY(float)
KZ_INSTANTIATE_MANDATORY(size_t)
KZ_INSTANTIATE_MANDATORY(json)
KZ_INSTANTIATE_MANDATORY(std::vector<float>)
KZ_INSTANTIATE_MANDATORY(std::vector<int>)
KZ_INSTANTIATE_MANDATORY(std::vector<std::string>)
KZ_INSTANTIATE_MANDATORY(std::vector<std::vector<std::vector<int>>>)
KZ_INSTANTIATE_MANDATORY(std::vector<size_t>)
KZ_INSTANTIATE_MANDATORY(std::vector<double>)
KZ_INSTANTIATE_MANDATORY(IntVectorMap)
#undef KZ_INSTANTIATE_MANDATORY

namespace {

// Builds a document as the library's own parser does, but refuses
// containers nested deeper than JsonHelper::max_nesting_depth (copying,
// printing, MessagePack encoding and merging a document recurse once per
// level, so an unbounded depth from outside input would overflow the stack),
// and moves the parser's strings and keys into the document instead of
// copying them: a long string (an echoed frame) is held once, not twice.
// The parser grows a string a character at a time, to up to twice its
// length; the document keeps it at its length.
// With a member filter, a member it refuses is skipped: its value, and all
// within it, is read but not built.
class DepthLimitedBuilder {
public:
    explicit DepthLimitedBuilder(json& result, const JsonHelper::MemberFilter* keep = nullptr,
                                 const JsonLongStrings* long_strings = nullptr)
        : m_root(result), m_keep(keep), m_long_strings(long_strings)
    {
    }

    bool null() { return skipped() || place(json(nullptr)); }
    bool boolean(bool value) { return skipped() || place(json(value)); }
    bool number_integer(json::number_integer_t value) { return skipped() || place(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return skipped() || place(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t& /*text*/)
    {
        return skipped() || place(json(value));
    }
    bool string(json::string_t& value)
    {
        if (skipped()) {
            return true;
        }
        aside(value);
        value.shrink_to_fit();
        return place(json(std::move(value)));
    }
    bool binary(json::binary_t& value) { return skipped() || place(json(std::move(value))); }

    bool key(json::string_t& value)
    {
        if (m_skipping > 0) {
            return true;
        }
        aside(value);
        if (m_keep != nullptr && !(*m_keep)(m_enclosing, value)) {
            m_skip_next = true;
            return true;
        }
        value.shrink_to_fit();
        if (m_keep != nullptr) {
            m_member_key = value;
        }
        m_member = &(*m_open.back()->get_ptr<json::object_t*>())[std::move(value)];
        return true;
    }

    bool start_object(std::size_t /*size*/)
    {
        enter();
        if (skipEnter()) {
            return true;
        }
        return place(json::object(), true);
    }
    bool end_object() { return leave(); }
    bool start_array(std::size_t /*size*/)
    {
        enter();
        if (skipEnter()) {
            return true;
        }
        return place(json::array(), true);
    }
    bool end_array() { return leave(); }

    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Exception& error)
    {
        throw error;  // the library's parse error
    }

private:
    // The string just read, taken from the text at its size when the reader
    // was given an empty one in its place.
    void aside(json::string_t& value) const
    {
        if (m_long_strings != nullptr) {
            if (const std::optional<std::string_view> text = m_long_strings->justRead()) {
                value = json::string_t(*text);
            }
        }
    }

    // Puts value where the document goes on: the root, the next element of
    // the innermost array, or the member whose key came last; a container
    // is entered.
    bool place(json&& value, bool container = false)
    {
        json* placed = nullptr;
        bool named = false;  // a member's value: its key encloses what it holds
        if (m_open.empty()) {
            m_root = std::move(value);
            placed = &m_root;
        } else if (m_open.back()->is_array()) {
            auto& elements = *m_open.back()->get_ptr<json::array_t*>();
            elements.push_back(std::move(value));
            placed = &elements.back();
        } else {
            *m_member = std::move(value);
            placed = m_member;
            named = true;
        }
        if (container) {
            m_open.push_back(placed);
            m_named.push_back(named);
            if (named && m_keep != nullptr) {
                m_enclosing.push_back(m_member_key);
            }
        }
        return true;
    }

    // A scalar value of a refused member: nothing is built.
    bool skipped()
    {
        const bool skip = m_skip_next;
        m_skip_next = false;
        return skip || m_skipping > 0;
    }

    // A container entered: within a refused member, or its value, it is
    // counted but not built.
    bool skipEnter()
    {
        if (m_skipping > 0 || m_skip_next) {
            m_skip_next = false;
            ++m_skipping;
            return true;
        }
        return false;
    }

    void enter()
    {
        if (++m_depth > JsonHelper::max_nesting_depth) {
            throw NestingTooDeep("nesting deeper than " + std::to_string(JsonHelper::max_nesting_depth) +
                                 " levels of arrays and objects");
        }
    }

    bool leave()
    {
        --m_depth;
        if (m_skipping > 0) {
            --m_skipping;
            return true;
        }
        m_open.pop_back();
        if (m_named.back() && m_keep != nullptr) {
            m_enclosing.pop_back();
        }
        m_named.pop_back();
        return true;
    }

    struct NestingTooDeep : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    json& m_root;
    const JsonHelper::MemberFilter* const m_keep;
    const JsonLongStrings* const m_long_strings;
    std::vector<json*> m_open;  // the containers being filled, innermost last
    std::vector<bool> m_named;  // of each, whether it is a member's value
    std::vector<std::string> m_enclosing;  // the keys of the members being filled (with a filter)
    json* m_member = nullptr;   // the member whose key came last
    std::string m_member_key;   // its key (with a filter)
    size_t m_depth = 0;
    bool m_skip_next = false;  // the next value is a refused member's
    size_t m_skipping = 0;     // containers open within a refused member
};

// Parses text (JSON) or bytes (MessagePack) into one document, nothing but
// white space after a JSON value; raises the library's parse error or the
// nesting error.
// A document that is one JSON string without escapes or control characters,
// in valid UTF-8, between white space: its value, made at its size at once.
// The library's lexer keeps a long string twice while it reads it (the text
// and the raw token, for its error messages), each grown a character at a
// time, which for a large echoed frame is several times the frame. Nothing
// for any other document, which the parser reads.
std::optional<json> plainStringParse(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && space(text[begin])) {
        ++begin;
    }
    while (end > begin && space(text[end - 1])) {
        --end;
    }
    if (end - begin < 2 || text[begin] != '"' || text[end - 1] != '"') {
        return std::nullopt;
    }
    const std::string_view body = text.substr(begin + 1, end - begin - 2);
    for (const char c : body) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
            return std::nullopt;
        }
    }
    if (!utf8Valid(body)) {
        return std::nullopt;
    }
    return json(std::string(body));
}

template <typename... Input>
json depthLimitedParse(json::input_format_t format, const Input&... input)
{
    json result;
    DepthLimitedBuilder builder(result);
    json::sax_parse(input..., &builder, format, /*strict=*/true);
    return result;
}

json leanParse(const char* text, size_t size)
{
    json result;
    JsonLongStrings reading(text, size);
    DepthLimitedBuilder builder(result, nullptr, &reading);
    json::sax_parse(reading.begin(), reading.end(), &builder, json::input_format_t::json, /*strict=*/true);
    return result;
}

json filteredParse(const char* text, size_t size, const JsonHelper::MemberFilter& keep)
{
    json result;
    DepthLimitedBuilder builder(result, &keep);
    json::sax_parse(text, text + size, &builder, json::input_format_t::json, /*strict=*/true);
    return result;
}

}  // namespace

json JsonHelper::parse(const std::string& text, const char* file, const char* line, const char* function)
{
    try {
        return depthLimitedParse(json::input_format_t::json, text);
    } catch (const std::exception& error) {
        ErrorHandling::errorAdd(file, line, function, ERROR, ERR_PARSING, error.what(), std::string());
    }
}

json JsonHelper::parse(const char* text, size_t size, const char* file, const char* line, const char* function)
{
    if (std::optional<json> plain = plainStringParse(std::string_view(text, size))) {
        return std::move(*plain);
    }
    try {
        return depthLimitedParse(json::input_format_t::json, text, text + size);
    } catch (const std::exception& error) {
        ErrorHandling::errorAdd(file, line, function, ERROR, ERR_PARSING, error.what(), std::string());
    }
}

json JsonHelper::parseLean(const char* text, size_t size, const char* file, const char* line, const char* function)
{
    try {
        return leanParse(text, size);
    } catch (const std::exception& error) {
        ErrorHandling::errorAdd(file, line, function, ERROR, ERR_PARSING, error.what(), std::string());
    }
}

json JsonHelper::parse(const char* text, size_t size, const MemberFilter& keep, const char* file, const char* line,
                       const char* function)
{
    try {
        return filteredParse(text, size, keep);
    } catch (const std::exception& error) {
        ErrorHandling::errorAdd(file, line, function, ERROR, ERR_PARSING, error.what(), std::string());
    }
}

size_t JsonHelper::readerRunLongest(const char* text, size_t size)
{
    return JsonLongStrings::readerRunLongest(std::string_view(text, size), false);
}

uint64_t JsonHelper::parseWorkingMost(const char* text, size_t size)
{
    // The token and its raw text, each grown by doubling to up to twice the
    // run, and a string's value copied at its length: measured at a little
    // over four times the run. Literals and structure go on the raw text
    // alone: its buffer's last doubling holds three times them. Meanwhile an
    // array may be growing: its old buffer is held beside the new one until
    // its elements have moved, and with it the builder's list of the open
    // containers and the reader's smallest blocks.
    constexpr uint64_t kPerTokenByte = 5;
    constexpr uint64_t kPerOtherByte = 3;
    constexpr uint64_t kOwnBlocks = 128;
    const std::string_view whole(text, size);
    const uint64_t reader = JsonLongStrings::readerRunWeighed(whole, true, kPerTokenByte, kPerOtherByte);
    const uint64_t array_growth = arrayGrowthMost(whole);
    const uint64_t growth = array_growth == 0 ? 0 : array_growth + kOwnBlocks;
    return reader > UINT64_MAX - growth ? UINT64_MAX : reader + growth;
}

json JsonHelper::parse_ignore_errors(std::string text)
{
    try {
        return depthLimitedParse(json::input_format_t::json, text);
    } catch (...) {
        return json();
    }
}

json JsonHelper::msgpackParse(const std::string& bytes, const char* file, const char* line, const char* function)
{
    try {
        return depthLimitedParse(json::input_format_t::msgpack, bytes);
    } catch (const std::exception& error) {
        ErrorHandling::errorAdd(file, line, function, ERROR, ERR_PARSING, error.what(), std::string());
    }
}

json JsonHelper::msgpackParse(const char* bytes, size_t size, const char* file, const char* line, const char* function)
{
    try {
        return depthLimitedParse(json::input_format_t::msgpack, bytes, bytes + size);
    } catch (const std::exception& error) {
        ErrorHandling::errorAdd(file, line, function, ERROR, ERR_PARSING, error.what(), std::string());
    }
}

std::string JsonHelper::jsonSerializeStr(const json& value)
{
    std::string bytes;
    json::to_msgpack(value, bytes);
    return bytes;
}

std::string JsonHelper::dumpText(const json& value, int indent)
{
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

json JsonHelper::tensorSerialize(const BasicTensor& tensor)
{
    json scales = json::array();
    json zeros = json::array();
    for (const auto& entry : tensor.m_quant_params.m_scales) {
        scales.push_back(entry.m_scale);
        zeros.push_back(entry.m_zero);
    }

    const auto* first = static_cast<const uint8_t*>(tensor.m_data);
    const size_t byte_count = first == nullptr ? 0 : static_cast<size_t>(tensor.m_linear_size * tensor.m_elem_size);

    json result = json::object();
    result["data"] = json::binary(std::vector<uint8_t>(first, first + byte_count));
    result["id"] = tensor.m_id;
    result["name"] = tensor.m_name;
    result["quantization"] = {
        {"axis", tensor.m_quant_params.m_axis}, {"scale", std::move(scales)}, {"zero", std::move(zeros)}};
    result["shape"] = tensor.m_shape;
    result["size"] = tensor.m_linear_size;
    result["type"] = Type2String(tensor.dataTypeGet());
    return result;
}

std::string JsonHelper::errorCheck(const json& result, const std::string& prefix, bool raise)
{
    if (!result.is_object()) {
        return std::string();
    }
    const auto success = result.find("success");
    if (success == result.end() || success->get<bool>()) {
        return std::string();
    }
    const auto msg = result.find("msg");
    // Bytes that are not valid UTF-8 are replaced, so that the text can be
    // shown and raised anywhere instead of getting lost on the way.
    std::string text = msg == result.end() ? std::string() : utf8Repaired(msg->get<std::string>());
    if (text.empty()) {
        // A failure stays a failure when it carries no message.
        text = "unspecified error";
    }
    if (raise) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, prefix.empty() ? text : prefix + ": " + text);
    }
    return text;
}

}  // namespace KZ

std::string base64_encode(const unsigned char* bytes, size_t count)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((count + 2) / 3 * 4);
    size_t index = 0;
    for (; index + 3 <= count; index += 3) {
        const uint32_t group = (uint32_t(bytes[index]) << 16) | (uint32_t(bytes[index + 1]) << 8) | bytes[index + 2];
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += alphabet[(group >> 6) & 0x3F];
        text += alphabet[group & 0x3F];
    }
    const size_t rest = count - index;
    if (rest > 0) {
        uint32_t group = uint32_t(bytes[index]) << 16;
        if (rest == 2) {
            group |= uint32_t(bytes[index + 1]) << 8;
        }
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
        text += '=';
    }
    return text;
}
