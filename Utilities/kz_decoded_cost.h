#pragma once
// What a JSON or MessagePack document will take in memory once decoded,
// counted from its encoded bytes without building it. A peer can make a small
// message decode into far more (a MessagePack array of empty maps takes
// about 80 times its bytes), so what came from outside is weighed before it
// is decoded.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace KZ {

enum class DocumentEncoding { Json, MessagePack };

// The bytes of memory, allocator overhead included, that JsonHelper's parse
// (or msgpackParse) of encoded would hold, as the JSON library and the C++
// library lay the document out on a 64-bit host. Counting stops as soon as
// it passes bound: a result above bound says only "more than bound". A
// document that is malformed or nests deeper than the parser accepts is
// counted up to where it goes wrong; its parse reports the fault.
// Holds no more memory than the longest string of the document that needs
// decoding (Utilities/kz_json_long_strings.h) while it counts.
uint64_t decodedCost(std::string_view encoded, DocumentEncoding encoding, uint64_t bound);

// decodedCost, and in *member the value of the root object's member named
// key when it is a string and comes before the count passes bound (the last
// one of that name, as the parse keeps it; empty otherwise): what a request
// is can be told before it is built.
uint64_t decodedCost(std::string_view encoded, DocumentEncoding encoding, uint64_t bound, std::string_view key,
                     std::string* member);

// The most bytes, allocator overhead included, that a parse of the JSON text
// holds at once besides what decodedCost counts while it grows an array: an
// array's elements move from a full buffer to one twice as large, and both
// are held until they have moved. The largest array's last growth, told
// from the text without reading it as JSON (so also of one that does not
// parse, up to where the parse would stop).
uint64_t arrayGrowthMost(std::string_view text);

// The bytes of memory, allocator overhead included, that a document holds
// as it is now (its containers at their capacity), laid out as decodedCost
// counts them: what keeping it costs.
uint64_t heldCost(const nlohmann::json& document);

}  // namespace KZ
