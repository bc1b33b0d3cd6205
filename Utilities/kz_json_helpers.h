#pragma once
// JSON helpers: reading values addressed by section, element index and key;
// parsing with errors reported through the error collection (or quietly);
// MessagePack and Base64 encoding; the JSON form of a tensor.
//
// Include <nlohmann/json.hpp> where the values themselves are used.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace KZ {

using json = nlohmann::json;

class BasicTensor;

// True when document[key] (empty section) or document[section][index][key]
// exists, with the section an array and its element an object. Creates nothing.
bool jsonKeyExist(const json& document, const std::string& section, int index, const std::string& key);

// Whether value, a JSON number, lies within the range of Integer once its
// fraction is dropped (NaN never does); any other kind of value passes.
// Integer: int, unsigned, int64_t, uint64_t.
template <typename Integer>
bool jsonNumberFits(const json& value);

// The addressed value converted to T, or a copy of the default when absent.
// A value that does not convert to T raises the JSON library's type error; a
// number outside the range of T's integers raises its out-of-range error.
// T: bool, int, std::string, double, float, size_t, json, std::vector<float>,
// std::vector<int>, std::vector<std::string>, std::vector<std::vector<std::vector<int>>>,
// std::vector<size_t>, std::vector<double>, std::map<std::string, std::vector<int>>.
template <typename T>
T jsonGetOptionalValue(const json& document, const std::string& section, int index, const std::string& key,
                       const T& default_value);

// The addressed value converted to T; raises KZException (id 5) when absent.
// T: every type of jsonGetOptionalValue.
template <typename T>
T jsonGetMandatoryValue(const json& document, const std::string& section, int index, const std::string& key);

class JsonHelper {
public:
    // Deepest nesting of arrays and objects that parsing accepts. Copying,
    // printing, encoding and merging recurse once per level, so documents
    // from outside input are held to a depth the stack always has room for.
    static constexpr size_t max_nesting_depth = 256;

    // Parses one JSON document; a failure (malformed text, or nesting deeper
    // than max_nesting_depth) raises KZException (id 21) located at the caller.
    static json parse(const std::string& text, const char* file, const char* line, const char* function);
    // The same over size bytes of text held elsewhere, without a copy of them.
    static json parse(const char* text, size_t size, const char* file, const char* line, const char* function);

    // Which members a parse builds: asked with the keys of the objects that
    // enclose a member (an array adds none) and the member's own key. A
    // member refused is read and checked as the rest, but nothing of it is
    // built: what a reader never looks at takes no memory.
    using MemberFilter = std::function<bool(const std::vector<std::string>& enclosing, const std::string& key)>;
    // parse, building only the members keep accepts.
    static json parse(const char* text, size_t size, const MemberFilter& keep, const char* file, const char* line,
                      const char* function);

    // The most bytes the JSON library's reader holds at once while it reads
    // text: it keeps each string or number it reads, and every literal
    // (true, false, null), bracket, comma, colon and white space after it up
    // to the next string or number, in one buffer that grows as they come. Counted without reading the text
    // as JSON (a malformed text is counted as far as it goes).
    static size_t readerRunLongest(const char* text, size_t size);

    // parse, reading each long string that needs no decoding straight from
    // the text at its size, never through the library reader's buffers
    // (Utilities/kz_json_long_strings.h): besides the document it holds at
    // most parseWorkingMost. A parse error names a position in the text as
    // the reader was given it, each such string as an empty one.
    static json parseLean(const char* text, size_t size, const char* file, const char* line, const char* function);

    // The most bytes parseLean holds at once while it reads text besides
    // the document it builds: up to five times the reader's longest run
    // (readerRunLongest, long strings put aside), and the old buffer of an
    // array it grows (Utilities/kz_decoded_cost.h, arrayGrowthMost). Counted
    // without reading the text as JSON.
    static uint64_t parseWorkingMost(const char* text, size_t size);

    // Parses one JSON document; a failure gives a null value.
    static json parse_ignore_errors(std::string text);

    // Decodes one MessagePack-encoded document; failures raise as parse does.
    static json msgpackParse(const std::string& bytes, const char* file, const char* line, const char* function);
    // The same over size bytes held elsewhere, without a copy of them.
    static json msgpackParse(const char* bytes, size_t size, const char* file, const char* line,
                             const char* function);

    // The value encoded as MessagePack; binary values become bin values.
    static std::string jsonSerializeStr(const json& value);

    // The value as JSON text (indent < 0: compact). Bytes of strings that are
    // not valid UTF-8 are replaced by U+FFFD instead of failing, so a result
    // or trace carrying, say, a Latin-1 file name is still written.
    static std::string dumpText(const json& value, int indent = -1);

    // The JSON form of a tensor: data (binary), id, name, quantization, shape, size, type.
    static json tensorSerialize(const BasicTensor& tensor);

    // The error text of an error result ({"success": false, "msg": ...}), empty
    // for any other value; "unspecified error" when the message is missing or
    // empty. With raise set, an error result raises KZException
    // (id 8) with "prefix: text" (or the text alone for an empty prefix).
    static std::string errorCheck(const json& result, const std::string& prefix, bool raise);
};

}  // namespace KZ

// Standard Base64 (RFC 4648 alphabet) with '=' padding.
std::string base64_encode(const unsigned char* bytes, size_t count);
