#include "Core/kz_server_request_room.h"

#include <algorithm>

#include "Core/kz_server_item_cost.h"

namespace KZ {

namespace {

uint64_t lessOf(uint64_t total, uint64_t taken)
{
    return total - std::min(total, taken);
}

}  // namespace

uint64_t requestHeldMost(const ServerMemoryBudget& budget, const ServerMemoryBudget::Peer* peer)
{
    // A request's room beyond its start comes from the budget, where every
    // stream's kept bytes stay, and from its peer's share, where its own
    // streams' do; the rest of what is held (frames, results, other requests)
    // comes back.
    uint64_t most = lessOf(budget.limit(), budget.kept(nullptr));
    if (peer != nullptr) {
        most = std::min(most, lessOf(budget.peerLimit(), budget.kept(peer)));
    }
    return std::max(most, kUnwaitedRequestBytes);
}

}  // namespace KZ
