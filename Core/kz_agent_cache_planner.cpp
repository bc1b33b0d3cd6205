// Runtime-agent cache: the planner thread, which ranks the queued requests by
// the busy and batching rules and serves the best one, creating agents on
// demand.

#include <exception>

#include "Core/kz_agent_cache.h"
#include "Core/kz_runtime_agent_if.h"
#include "Utilities/kz_thread_name.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

// Score of a request whose devices or agent are busy, or whose batch must
// give way; such a request is never chosen.
constexpr int scoreNotServable = -1;
constexpr int scoreServable = 1;
constexpr int scoreBatchContinues = 2;

bool masksOverlap(uint64_t a, uint64_t b)
{
    return (a & b) != 0;
}

}  // namespace

bool CoreAgentCache::HistoryKey::operator<(const HistoryKey& other) const
{
    if (m_device_type.m_index != other.m_device_type.m_index) {
        return m_device_type.m_index < other.m_device_type.m_index;
    }
    return m_device_mask < other.m_device_mask;
}

void CoreAgentCache::planningThread(CoreAgentCache* cache)
{
    KZ_TRACE_SCOPE(CoreAgentCache, KZTrace::lvlBasic, "CoreAgentCache::planningThread");
    threadNameSet("KZAgentCachePlanner");

    std::unique_lock<std::recursive_mutex> lock(cache->m_cache_lock);
    if (!cache->m_planner_started) {
        cache->m_planner_started = true;
        cache->m_planner_signal.notify_all();
    }
    // The cache lock is held from each serve loop to the next wait, so a
    // request queued or an agent released in between is seen by the loop or
    // wakes the wait.
    while (!cache->m_stop) {
        cache->m_planner_signal.wait(lock);
        KZ_TRACE_POINT_PRINTF(CoreAgentCache, KZTrace::lvlDetailed, "CoreAgentCache::planningThread::wakeup",
                              "queue=%zu", cache->m_requests.size());
        cache->requestsServe();
    }
}

void CoreAgentCache::requestsServe()
{
    while (const std::shared_ptr<CacheRequest> request = mostSuitableRequestGet()) {
        requestServe(request);
    }
}

void CoreAgentCache::requestServe(const std::shared_ptr<CacheRequest>& request)
{
    bool served = false;
    {
        std::lock_guard<std::mutex> request_lock(request->m_lock);
        if (request->m_expired) {
            // Its requester gave up after it was ranked: a use counted now
            // would never be released and would keep the devices busy.
            return;
        }
        request->m_agent = agentGet(request);
        served = request->m_agent != nullptr;
    }
    if (served) {
        historyUpdate(*request);
    }
    request->m_signal.notify_all();
}

const char* CoreAgentCache::busyReason(const CacheRequest& request) const
{
    const CacheKey& key = request.m_key;
    const auto inUseOnSharedDevices = [&key](const std::pair<const CacheKey, CacheEntry>& entry) {
        return entry.second.m_use_count > 0 && entry.first.m_runtime_agent == key.m_runtime_agent &&
               entry.first.m_device_name == key.m_device_name &&
               masksOverlap(entry.first.m_device_mask, key.m_device_mask);
    };

    // Later requests of a key get the agent once its first request has
    // configured it, whatever the rule of the type.
    const auto own = m_cache.find(key);
    if (own != m_cache.end() && own->second.m_configuring) {
        return "agent busy";
    }

    switch (request.busyRule()) {
    case BusyRule::DevicesExclusive:
        for (const auto& entry : m_cache) {
            if (inUseOnSharedDevices(entry)) {
                return "device busy";
            }
        }
        return nullptr;
    case BusyRule::AgentExclusive:
        return own != m_cache.end() && own->second.m_use_count > 0 ? "agent busy" : nullptr;
    case BusyRule::FirstAgentShared:
        for (const auto& entry : m_cache) {
            if (inUseOnSharedDevices(entry)) {
                return entry.first == key ? nullptr : "device busy";
            }
        }
        return nullptr;
    case BusyRule::Unrestricted:
        return nullptr;
    }
    return nullptr;
}

int CoreAgentCache::requestScore(const CacheRequest& request, const std::map<uint64_t, uint64_t>& seen) const
{
    const std::string description = request.m_key.description();
    if (const char* reason = busyReason(request)) {
        KZ_TRACE_POINT_PRINTF(CoreAgentCache, KZTrace::lvlFull, "CoreAgentCache::mostSuitableRequestGet::not_servable",
                              "%s: %s", reason, description.c_str());
        return scoreNotServable;
    }

    const HistoryValue history = historyGet(request);
    if (history.m_count == 0 || history.m_key != request.m_key || history.m_job != request.m_job) {
        return scoreServable;
    }
    if (history.m_count < request.m_eager_batch_size) {
        KZ_TRACE_POINT_PRINTF(CoreAgentCache, KZTrace::lvlFull,
                              "CoreAgentCache::mostSuitableRequestGet::increase_score", "batch continues: %s",
                              description.c_str());
        return scoreBatchContinues;
    }
    // A full batch gives way to an earlier request that overlaps its devices.
    if (request.busyRule() == BusyRule::FirstAgentShared) {
        const auto earlier = seen.find(request.m_device_type.m_index);
        if (earlier != seen.end() && masksOverlap(earlier->second, request.m_key.m_device_mask)) {
            KZ_TRACE_POINT_PRINTF(CoreAgentCache, KZTrace::lvlFull,
                                  "CoreAgentCache::mostSuitableRequestGet::not_servable", "batch ends: %s",
                                  description.c_str());
            return scoreNotServable;
        }
    }
    return scoreServable;
}

std::shared_ptr<CoreAgentCache::CacheRequest> CoreAgentCache::mostSuitableRequestGet()
{
    KZ_TRACE_POINT(CoreAgentCache, KZTrace::lvlDetailed, "CoreAgentCache::mostSuitableRequestGet");

    std::shared_ptr<CacheRequest> best;
    int best_score = scoreNotServable;
    std::map<uint64_t, uint64_t> seen;  // device type index -> masks of the requests visited
    for (const auto& request : m_requests) {
        if (request->m_expired) {
            continue;
        }
        const int score = requestScore(*request, seen);
        // Strictly greater: among equal scores the earliest request wins.
        if (score > best_score) {
            best = request;
            best_score = score;
        }
        seen[request->m_device_type.m_index] |= request->m_key.m_device_mask;
    }

    for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (*it == best || (*it)->m_expired) {
            it = m_requests.erase(it);
        } else {
            ++it;
        }
    }

    if (best) {
        KZ_TRACE_POINT_PRINTF(CoreAgentCache, KZTrace::lvlDetailed, "CoreAgentCache::mostSuitableRequestGet",
                              "%s; score=%d", best->m_key.description().c_str(), best_score);
    } else {
        KZ_TRACE_POINT_PRINTF(CoreAgentCache, KZTrace::lvlDetailed, "CoreAgentCache::mostSuitableRequestGet", "%s",
                              "none");
    }
    return best;
}

std::shared_ptr<RuntimeAgentIf> CoreAgentCache::agentGet(const std::shared_ptr<CacheRequest>& request)
{
    KZ_TRACE_SCOPE(CoreAgentCache, KZTrace::lvlDetailed, "CoreAgentCache::agentGet");
    auto entry = m_cache.find(request->m_key);
    if (entry == m_cache.end()) {
        KZ_TRACE_SCOPE(CoreAgentCache, KZTrace::lvlDetailed, "CoreAgentCache::agentGet : createNew");
        try {
            garbageCollect();
            std::shared_ptr<RuntimeAgentIf> agent(
                m_allocator->createRuntimeAgent(request->m_device_type, request->m_model_path));
            CacheEntry created;
            created.m_agent = std::move(agent);
            created.m_model_path = request->m_model_path;
            created.m_last_use = std::chrono::system_clock::now();
            created.m_configuring = true;
            entry = m_cache.emplace(request->m_key, std::move(created)).first;
            request->m_needs_configure = true;
        } catch (const std::exception& error) {
            // Reported to this request only; the next request of the key tries again.
            request->m_error = *error.what() != '\0' ? error.what() : "Runtime agent creation failed";
            return nullptr;
        } catch (...) {
            request->m_error = "Runtime agent creation failed";
            return nullptr;
        }
    }
    ++entry->second.m_use_count;
    return entry->second.m_agent;
}

CoreAgentCache::HistoryValue CoreAgentCache::historyGet(const CacheRequest& request) const
{
    const auto found = m_history.find(HistoryKey{request.m_device_type, request.m_key.m_device_mask});
    return found != m_history.end() ? found->second : HistoryValue{};
}

void CoreAgentCache::historyUpdate(const CacheRequest& request)
{
    HistoryValue& value = m_history[HistoryKey{request.m_device_type, request.m_key.m_device_mask}];
    if (value.m_count > 0 && value.m_key == request.m_key && value.m_job == request.m_job) {
        ++value.m_count;
    } else {
        value = HistoryValue{request.m_key, 1, request.m_job};
    }
}

}  // namespace KZ
