#pragma once
// What one request of a peer can ever hold in the servers' memory budget
// while it is read: an HTTP request (its head, a chunked body's framing and
// its body), a WebSocket stream's configuration text, a TCP command. Each
// counts kRequestBytesHeldPerByteRead a byte read (Core/kz_server_item_cost.h)
// and is never let past the budget or its peer's share for what it holds:
// its first kUnwaitedRequestBytes never wait, and beyond them it waits for
// room, which what streams keep (their configurations, for their whole
// lives) never gives back. A request that needs more than this is refused
// when it is known to, never left waiting for room that cannot come: the
// refusals of every read path compare with what the budget charges, so they
// come before the budget's wall.
//
// Threads: any (what streams keep may change meanwhile: the figure is
// the one of the moment).

#include <cstdint>

#include "Core/kz_server_memory_budget.h"

namespace KZ {

// The most budget bytes one request of peer (may be null) can hold: its
// unwaited start, or, when more, what its peer's share and the budget leave
// beside what streams keep there.
uint64_t requestHeldMost(const ServerMemoryBudget& budget, const ServerMemoryBudget::Peer* peer);

}  // namespace KZ
