#pragma once
// What an item a task server holds for a peer really costs in memory: every
// frame, result and queued write is counted in the memory budget at these
// costs, not at its payload alone, so that a flood of tiny items is bounded
// as a few large ones are.

#include <cstdint>

namespace KZ {

// The bookkeeping of one frame, result or queued write besides its payload:
// the objects that carry it (tensor or message object, queue entry, budget
// share, completion record) and the heap blocks behind them.
constexpr uint64_t kServerItemOverheadBytes = 256;

// Bytes a frame holds while it runs, per byte of its inputs: the inputs as
// received, their decoded copy, the outputs, the result and its encoding (a
// result about as large as the inputs: measured on streams of large frames,
// where fewer copies counted let resident memory pass the budget by half).
// Counted when the frame is whole, before it runs, so that frames running
// at once stay within the budget too.
constexpr uint64_t kServerRunningCostFactor = 5;

// An item of payload bytes at its real cost.
constexpr uint64_t serverItemCost(uint64_t payload_bytes)
{
    return payload_bytes + kServerItemOverheadBytes;
}

}  // namespace KZ
