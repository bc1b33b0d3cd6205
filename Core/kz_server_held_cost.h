#pragma once
// What one item a server queues for a client really holds in memory, as the
// servers count it against their write queues' high marks and the memory
// budget: its bytes, plus what keeping the item costs whatever its size (the
// queue's entry with its fields and budget share, the header bytes, the heap
// block of its payload and the allocator's rounding). Counting the bytes
// alone would let a client that reads nothing queue millions of tiny items
// (empty pongs, small results) at a fraction of their cost.

#include <cstdint>

namespace KZ {

// Above the size of either server's queued item with its strings and share
// (about 90 bytes on a 64-bit build), so the count never falls short.
constexpr uint64_t kHeldItemOverhead = 128;

// The cost of one queued item of payload_bytes bytes.
constexpr uint64_t heldItemCost(uint64_t payload_bytes)
{
    return payload_bytes + kHeldItemOverhead;
}

// The first bytes of a request (an HTTP request's head and a small body, a
// stream's configuration message) count in the memory budget but never wait
// for room, so control requests and new streams are still read, and can be
// answered or refused, while frames fill the budget; only bytes beyond them
// wait.
constexpr uint64_t kUnwaitedRequestBytes = 64 * 1024;

}  // namespace KZ
