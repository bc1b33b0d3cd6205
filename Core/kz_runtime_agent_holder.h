#pragma once
// The synchronous processor's hold on a runtime agent for one frame: the
// agent goes back to the agent cache (and its devices are unlocked) when the
// holder is destroyed, on the thread that acquired it.

#include <memory>

#include "Core/kz_agent_cache.h"

namespace KZ {

class RuntimeAgentIf;

class RuntimeAgentHolder {
public:
    // The agent goes back to cache, which must outlive the holder.
    RuntimeAgentHolder(CoreAgentCache& cache, std::shared_ptr<RuntimeAgentIf> agent, CoreAgentCache::CacheKey key);
    ~RuntimeAgentHolder();

    RuntimeAgentHolder(const RuntimeAgentHolder&) = delete;
    RuntimeAgentHolder& operator=(const RuntimeAgentHolder&) = delete;

    std::shared_ptr<RuntimeAgentIf> m_agent;
    CoreAgentCache::CacheKey m_key;

private:
    CoreAgentCache& m_cache;
};

}  // namespace KZ
