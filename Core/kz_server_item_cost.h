#pragma once
// What an item a task server holds for a peer really costs in memory: every
// frame, result and queued write (results, pongs, protocol messages) is
// counted in the memory budget, and against a write queue's high mark, at
// these costs, not at its payload alone, so that a flood of tiny items (empty
// pongs, small results for a client that reads nothing) is bounded as a few
// large ones are.

#include <cstdint>

namespace KZ {

// The bookkeeping of one frame, result or queued write besides its payload:
// the objects that carry it (tensor or message object, queue entry with its
// header bytes, budget share, completion record), the heap blocks behind them
// and the allocator's rounding. Above the size of either server's queued
// write item (checked where each is defined), so the count never falls short.
constexpr uint64_t kServerItemOverheadBytes = 256;

// Bytes a frame holds while it runs, per byte of its inputs: the inputs as
// received, and one copy of their size besides (their decoded form while
// the inputs are read, then the result and its encoding once the inputs have
// gone back: a frame's bytes are never copied on their way, and its inputs
// go back before its result is encoded, so an echoed frame holds about twice
// its size at most). Counted when the frame is whole, before it runs, so
// that frames running at once stay within the budget too.
constexpr uint64_t kServerRunningCostFactor = 2;

// The first bytes of a request (an HTTP request's head and a small body, a
// stream's configuration message) count in the memory budget but never wait
// for room, so control requests and new streams are still read, and can be
// answered or refused, while frames fill the budget; only bytes beyond them
// wait.
constexpr uint64_t kUnwaitedRequestBytes = 64 * 1024;

// What a request's byte read costs while the request is kept: a request (an
// HTTP head and body, a stream's configuration text) grows in a string whose
// capacity doubles, so a byte read may hold two.
constexpr uint64_t kRequestBytesHeldPerByteRead = 2;

// An item of payload bytes at its real cost.
constexpr uint64_t serverItemCost(uint64_t payload_bytes)
{
    return payload_bytes + kServerItemOverheadBytes;
}

}  // namespace KZ
