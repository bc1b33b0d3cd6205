#include "Core/kz_runtime_agent_holder.h"

#include "Core/kz_pipeline_processor_helpers.h"
#include "Core/kz_runtime_agent_if.h"

namespace KZ {

RuntimeAgentHolder::RuntimeAgentHolder(CoreAgentCache& cache, std::shared_ptr<RuntimeAgentIf> agent,
                                       CoreAgentCache::CacheKey key)
    : m_agent(std::move(agent)), m_key(std::move(key)), m_cache(cache)
{
}

RuntimeAgentHolder::~RuntimeAgentHolder()
{
    // Return the agent before dropping this share of it, so the cache's
    // accounting never sees a released agent still held here.
    try {
        CoreProcessorHelper::runtimeAgentRelease(m_cache, m_key);
    } catch (...) {
        // A destructor must not throw.
    }
}

}  // namespace KZ
