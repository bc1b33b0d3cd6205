// Runtime-agent cache: construction and destruction, and the requester's side
// (acquire, release). The planner's side is in kz_agent_cache_planner.cpp, the
// memory budget, eviction and report in kz_agent_cache_memory.cpp.

#include "Core/kz_agent_cache.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "Core/kz_agent_cache_memory.h"
#include "Core/kz_runtime_agent_if.h"
#include "Utilities/kz_deadline.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_trace.h"
#include "Utilities/kz_wait_interruption.h"

namespace KZ {

bool CoreAgentCache::CacheKey::operator<(const CacheKey& other) const
{
    return std::tie(m_runtime_agent, m_device_name, m_device_mask, m_hash) <
           std::tie(other.m_runtime_agent, other.m_device_name, other.m_device_mask, other.m_hash);
}

bool CoreAgentCache::CacheKey::operator==(const CacheKey& other) const
{
    return m_runtime_agent == other.m_runtime_agent && m_device_name == other.m_device_name &&
           m_device_mask == other.m_device_mask && m_hash == other.m_hash;
}

std::string CoreAgentCache::CacheKey::description() const
{
    std::ostringstream text;
    text << m_runtime_agent << "/" << m_device_name << ":" << std::hex << std::uppercase << m_device_mask << ", "
         << m_hash;
    return text.str();
}

CoreAgentCache::BusyRule CoreAgentCache::CacheRequest::busyRule() const
{
    return static_cast<BusyRule>(m_device_type_info.m_traits.to_ullong() & 3u);
}

CoreAgentCache::CoreAgentCache(CoreResourceAllocator* allocator, uint64_t memory_budget)
    : m_memory_budget(memory_budget), m_allocator(allocator)
{
}

CoreAgentCache::~CoreAgentCache()
{
    KZ_TRACE_SCOPE(CoreAgentCache, KZTrace::lvlBasic, "CoreAgentCache::destructor");
    {
        std::lock_guard<std::recursive_mutex> lock(m_cache_lock);
        m_stop = true;
        m_planner_signal.notify_all();
    }
    if (m_planner.joinable()) {
        m_planner.join();
    }
    std::lock_guard<std::recursive_mutex> lock(m_cache_lock);
    m_cache.clear();
    m_history.clear();
    m_requests.clear();
}

size_t CoreAgentCache::size() const
{
    std::lock_guard<std::recursive_mutex> lock(m_cache_lock);
    return m_cache.size();
}

std::unique_lock<std::recursive_mutex> CoreAgentCache::lockAcquire() const
{
    return std::unique_lock<std::recursive_mutex>(m_cache_lock);
}

void CoreAgentCache::planningThreadStart()
{
    KZ_TRACE_SCOPE(CoreAgentCache, KZTrace::lvlBasic, "CoreAgentCache::constructor");
    std::unique_lock<std::recursive_mutex> lock(m_cache_lock);
    if (!m_planner.joinable()) {
        if (m_memory_budget == 0) {
            // May raise (unreadable settings); the next request tries again.
            m_memory_budget = AgentCacheMemory::budgetSettle();
        }
        m_planner = std::thread(&CoreAgentCache::planningThread, this);
    }
    m_planner_signal.wait(lock, [this] { return m_planner_started.load(); });
}

std::shared_ptr<RuntimeAgentIf> CoreAgentCache::agentAcquire(job_id_t job, const CacheKey& key, const json& document,
                                                             const std::string& model_path, double timeout_ms,
                                                             int wakeup_threshold)
{
    KZ_TRACE_SCOPE_PRINTF(CoreAgentCache, KZTrace::lvlBasic, "CoreAgentCache::agentAcquire",
                          "UID = %llX, %s/%s:%02llX, hash = %016zX, %s",
                          static_cast<unsigned long long>(static_cast<uint32_t>(job)), key.m_runtime_agent.c_str(),
                          key.m_device_name.c_str(), static_cast<unsigned long long>(key.m_device_mask),
                          static_cast<size_t>(key.m_hash), model_path.c_str());

    if (!m_planner_started) {
        planningThreadStart();
    }

    // A timeout that is not a number, or a device type that is not present,
    // raises here, before anything is queued.
    const Deadline deadline = Deadline::after(timeout_ms);
    auto request = std::make_shared<CacheRequest>();
    request->m_key = key;
    request->m_device_type = m_allocator->deviceTypeFromName(key.m_runtime_agent, key.m_device_name);
    request->m_device_type_info = m_allocator->deviceTypeInfoGet(request->m_device_type);
    request->m_model_path = model_path;
    request->m_job = job;
    request->m_eager_batch_size =
        std::min<uint64_t>(ModelParamsReadAccess(document).EagerBatchSize_get(0), maxEagerBatchSize);

    // The cache lock is never taken while a request lock is held, so the
    // planner (cache lock, then the chosen request's lock) and the requesters
    // always lock in one order. A service that comes before this thread waits
    // is seen by the wait's first test.
    {
        std::lock_guard<std::recursive_mutex> cache_lock(m_cache_lock);
        m_requests.push_back(request);
        const size_t queue_length = m_requests.size();
        if (static_cast<long long>(queue_length) >= wakeup_threshold) {
            KZ_TRACE_POINT_PRINTF(CoreAgentCache, KZTrace::lvlFull, "CoreAgentCache::agentAcquire::notify",
                                  "queue=%zu", queue_length);
            m_planner_signal.notify_all();
        }
    }

    std::unique_lock<std::mutex> request_lock(request->m_lock);
    const auto served = [&request] { return request->m_agent != nullptr || !request->m_error.empty(); };
    // In slices on a thread with an interruption check (a Python call's:
    // Ctrl-C); what the check throws gives the request up as its deadline does.
    std::exception_ptr interruption;
    bool in_time = false;
    try {
        in_time = WaitInterruption::wait(request->m_signal, request_lock, deadline.until(), served);
    } catch (...) {
        interruption = std::current_exception();
        if (!request_lock.owns_lock()) {
            request_lock.lock();
        }
        in_time = served();  // served meanwhile: goes on, and a later wait of the call ends it
    }
    if (!in_time) {
        // Marked under the request lock: the planner checks the mark under
        // the same lock before it serves, so this request is never served.
        request->m_expired = true;
        if (interruption) {
            request_lock.unlock();
            std::rethrow_exception(interruption);
        }
        return nullptr;
    }
    // Once served, the planner never touches the request again.
    const std::shared_ptr<RuntimeAgentIf> agent = request->m_agent;
    const std::string error = request->m_error;
    const bool needs_configure = request->m_needs_configure;
    request_lock.unlock();

    if (!error.empty()) {
        throw KZException(error, ERR_OPERATION_FAILED, ERROR);
    }

    bool devices_locked = false;
    try {
        if (!m_allocator->deviceLock(request->m_device_type, key.m_device_mask, timeout_ms)) {
            std::ostringstream message;
            message << "Fail to lock device type " << key.m_device_name << ", group 0x" << std::hex
                    << key.m_device_mask << std::dec << " during " << timeout_ms << " ms";
            KZ_ERROR_ADD(ERROR, ERR_TIMEOUT, message.str());
        }
        devices_locked = true;
        if (needs_configure) {
            configure(*request, agent, document);
            configuredMark(key, agent);
        }
    } catch (...) {
        if (devices_locked) {
            m_allocator->deviceUnlock(request->m_device_type, key.m_device_mask);
        }
        {
            // The agent dies with its last holder. An entry that eviction
            // already replaced with another agent of the key is left alone.
            std::lock_guard<std::recursive_mutex> cache_lock(m_cache_lock);
            const auto entry = m_cache.find(key);
            if (entry != m_cache.end() && entry->second.m_agent == agent) {
                m_cache.erase(entry);
            }
        }
        m_planner_signal.notify_all();
        throw;
    }
    return agent;
}

void CoreAgentCache::configuredMark(const CacheKey& key, const std::shared_ptr<RuntimeAgentIf>& agent)
{
    {
        std::lock_guard<std::recursive_mutex> cache_lock(m_cache_lock);
        const auto entry = m_cache.find(key);
        if (entry != m_cache.end() && entry->second.m_agent == agent) {
            entry->second.m_configuring = false;
        }
    }
    m_planner_signal.notify_all();
}

void CoreAgentCache::configure(const CacheRequest& request, const std::shared_ptr<RuntimeAgentIf>& agent,
                               const json& document) const
{
    KZ_TRACE_SCOPE_PRINTF(CoreAgentCache, KZTrace::lvlDetailed, "CoreAgentCache::agentAcquire : configure", "%s",
                          request.m_model_path.c_str());
    if (request.m_device_type_info.m_traits.test(RuntimeDeviceType::TRAIT_ASYNCHRONOUS)) {
        agent->Configure(ModelParamsReadAccess(document));
        return;
    }
    // A synchronous agent learns from the document which devices it runs on.
    ModelParams<ModelParamsWriteAccess> params(document);
    params.paramSet("DEVICE", "DeviceMask", request.m_key.m_device_mask, 0);
    agent->Configure(params);
}

bool CoreAgentCache::agentRelease(const CacheKey& key, bool notify)
{
    KZ_TRACE_SCOPE_PRINTF(CoreAgentCache, KZTrace::lvlBasic, "CoreAgentCache::agentRelease", "hash = %zX",
                          static_cast<size_t>(key.m_hash));
    m_allocator->deviceUnlock(m_allocator->deviceTypeFromName(key.m_runtime_agent, key.m_device_name),
                              key.m_device_mask);

    bool cached = false;
    size_t queue_length = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_cache_lock);
        const auto entry = m_cache.find(key);
        if (entry != m_cache.end()) {
            if (entry->second.m_use_count > 0) {
                --entry->second.m_use_count;
            }
            entry->second.m_last_use = std::chrono::system_clock::now();
            cached = true;
        }
        queue_length = m_requests.size();
    }
    if (notify) {
        KZ_TRACE_POINT_PRINTF(CoreAgentCache, KZTrace::lvlFull, "CoreAgentCache::agentRelease::notify", "queue=%zu",
                              queue_length);
        m_planner_signal.notify_all();
    }
    return cached;
}

}  // namespace KZ
