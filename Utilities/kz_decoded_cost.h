#pragma once
// What a JSON or MessagePack document will take in memory once decoded,
// counted from its encoded bytes without building it. A peer can make a small
// message decode into far more (a MessagePack array of empty maps takes
// about 80 times its bytes), so what came from outside is weighed before it
// is decoded.

#include <cstdint>
#include <string_view>

namespace KZ {

enum class DocumentEncoding { Json, MessagePack };

// The bytes of memory, allocator overhead included, that JsonHelper's parse
// (or msgpackParse) of encoded would hold, as the JSON library and the C++
// library lay the document out on a 64-bit host. Counting stops as soon as
// it passes bound: a result above bound says only "more than bound". A
// document that is malformed or nests deeper than the parser accepts is
// counted up to where it goes wrong; its parse reports the fault.
// Holds no more memory than the longest string of the document while it
// counts.
uint64_t decodedCost(std::string_view encoded, DocumentEncoding encoding, uint64_t bound);

}  // namespace KZ
