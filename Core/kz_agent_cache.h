#pragma once
// Runtime-agent cache: keeps one runtime agent per cache key, creates agents
// on demand through the resource allocator, and lets one planner thread choose
// which waiting request is served next (batching requests of one job on one
// device group, holding back requests whose devices are busy). The requesting
// thread takes the device locks and configures a new agent itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "Core/kz_resource_allocator.h"
#include "Utilities/kz_trace_groups.h"

KZ_TRACE_GROUP_DECLARE(CoreAgentCache);

namespace KZ {

using json = nlohmann::json;

class RuntimeAgentIf;

class CoreAgentCache {
public:
    // Number of the job (pipeline processor) that asks; requests of one job on
    // one device group are batched together.
    using job_id_t = int32_t;

    // Eager batch sizes above this are used as this.
    static constexpr uint64_t maxEagerBatchSize = 80;
    // Eager batch size of a document that does not name one.
    static constexpr uint64_t defaultEagerBatchSize = 8;

    // Identity of a cached agent. Ordered field by field, texts byte-wise.
    struct CacheKey {
        std::string m_runtime_agent;  // e.g. "RKNN", "DUMMY"
        std::string m_device_name;
        uint64_t m_device_mask = 0;   // devices of the type the agent is for
        uint64_t m_hash = 0;          // hash of the model parameters

        bool operator<(const CacheKey& other) const;
        bool operator==(const CacheKey& other) const;
        bool operator!=(const CacheKey& other) const { return !(*this == other); }

        // "<agent>/<device>:<mask hex>, <hash hex>", as traces show a request.
        std::string description() const;
    };

    struct CacheEntry {
        std::shared_ptr<RuntimeAgentIf> m_agent;  // the cache holds one share
        int32_t m_use_count = 0;                  // services not yet released
        std::string m_model_path;
        std::chrono::system_clock::time_point m_last_use;  // creation, then every release
        // True from creation until the request it was created for has
        // configured it; meanwhile no other request of the key is served.
        bool m_configuring = false;
    };

    // When a request must wait for what is in use, chosen by bits 0 and 1 of
    // its device type's traits.
    enum class BusyRule : unsigned {
        // The devices take one agent at a time, whatever its key.
        DevicesExclusive = 0,
        // Only the request's own agent is exclusive.
        AgentExclusive = 1,
        // The first agent in use on the devices, in key order, may be shared
        // by its own key's requests; every other key waits for it. A full
        // batch gives way to an earlier request on the same devices.
        FirstAgentShared = 2,
        // Never busy: the runtime shares its devices and agents itself.
        Unrestricted = 3,
    };

    // One request, shared by the requesting thread and the planner.
    struct CacheRequest {
        CacheKey m_key;
        DeviceTypeIndex m_device_type;
        RuntimeDeviceType m_device_type_info;  // its traits decide the busy rule
        std::string m_model_path;
        job_id_t m_job = 0;
        uint64_t m_eager_batch_size = defaultEagerBatchSize;

        // Guards the result fields below; the requester holds it while it
        // waits for service (except inside the wait) and reads the result.
        std::mutex m_lock;
        std::condition_variable m_signal;  // planner to requester
        // Set by the requester, under m_lock, when it stopped waiting. The
        // planner also reads it without m_lock while it ranks requests.
        std::atomic<bool> m_expired{false};
        std::shared_ptr<RuntimeAgentIf> m_agent;  // set when served
        bool m_needs_configure = false;           // the agent was created for this request
        std::string m_error;                      // agent creation failed

        // Busy rule of the request's device type: traits bits 0 and 1.
        BusyRule busyRule() const;
    };

    // A device group: a device type and a mask of its devices.
    struct HistoryKey {
        DeviceTypeIndex m_device_type;
        uint64_t m_device_mask = 0;

        bool operator<(const HistoryKey& other) const;
    };

    // The last batch served on a device group.
    struct HistoryValue {
        CacheKey m_key;
        uint64_t m_count = 0;  // requests of that key and job served in a row
        job_id_t m_job = 0;
    };

    // memory_budget in bytes; 0 settles it when the planner starts (from
    // "cache_memory_bytes" in kz.json, else from the memory limit). Starts no
    // thread: the first agentAcquire starts the planner.
    CoreAgentCache(CoreResourceAllocator* allocator, uint64_t memory_budget);
    ~CoreAgentCache();

    CoreAgentCache(const CoreAgentCache&) = delete;
    CoreAgentCache& operator=(const CoreAgentCache&) = delete;

    // Waits until the planner serves a request for key, then locks the key's
    // devices and, for an agent created for this request, configures it.
    // Negative timeout_ms waits without limit; an empty result means the
    // timeout passed before service. The planner is woken when the queue holds
    // at least wakeup_threshold requests. On a thread with an interruption
    // check (Utilities/kz_wait_interruption.h) the waits run it between
    // slices; what it throws ends them, with nothing held. Every agent
    // returned must be given back with agentRelease of the same key, on
    // host-locked device types from the same thread.
    std::shared_ptr<RuntimeAgentIf> agentAcquire(job_id_t job, const CacheKey& key, const json& document,
                                                 const std::string& model_path, double timeout_ms,
                                                 int wakeup_threshold);

    // Unlocks the key's devices and counts the use as ended; notify wakes the
    // planner. Answers whether the key still had a cache entry.
    bool agentRelease(const CacheKey& key, bool notify);

    // Number of cache entries.
    size_t size() const;

    // Holds the cache lock, for a caller that needs a consistent view.
    std::unique_lock<std::recursive_mutex> lockAcquire() const;

    // Starts the planner thread unless it runs, settling the memory budget
    // first when it is 0; returns once the planner runs.
    void planningThreadStart();

    // Removes every entry (empty model_path) or every entry whose model file
    // has the same file name, in whatever directory.
    void clear(const std::string& model_path);

    // The cache report: "TotalSystemMemory_MB", "CurrentlyUsedMemory_MB",
    // "AgentCacheSize" and "AgentList" (one object per entry in key order).
    json cacheDump() const;

private:
    friend class CoreAgentCacheTestAccess;

    static void planningThread(CoreAgentCache* cache);

    // The planner's serve loop; cache lock held.
    void requestsServe();

    // Serves one chosen request unless its requester has given up meanwhile.
    void requestServe(const std::shared_ptr<CacheRequest>& request);

    // The queued request to serve next, or none; removes it and every expired
    // request from the queue. Cache lock held.
    std::shared_ptr<CacheRequest> mostSuitableRequestGet();

    // The request's score: -1 not servable now, 1 servable, 2 continues a batch.
    // seen: OR of the masks of the requests ranked before it, per device type index.
    int requestScore(const CacheRequest& request, const std::map<uint64_t, uint64_t>& seen) const;

    // Why the request's devices or agent are busy, or null when they are not.
    const char* busyReason(const CacheRequest& request) const;

    // The cached agent for the request, created when missing; counts one use.
    // Empty with the request's error set when creation failed. Planner thread.
    std::shared_ptr<RuntimeAgentIf> agentGet(const std::shared_ptr<CacheRequest>& request);

    HistoryValue historyGet(const CacheRequest& request) const;
    void historyUpdate(const CacheRequest& request);

    // Evicts least recently used entries while the process's resident memory
    // is at least the budget. Planner thread, cache lock held.
    void garbageCollect();

    // Lets the planner serve other requests of the key once the agent created
    // for this request is configured.
    void configuredMark(const CacheKey& key, const std::shared_ptr<RuntimeAgentIf>& agent);

    // Configures an agent created for the request, on the requesting thread.
    void configure(const CacheRequest& request, const std::shared_ptr<RuntimeAgentIf>& agent,
                   const json& document) const;

    // Written before the planner starts, under the cache lock.
    uint64_t m_memory_budget;
    CoreResourceAllocator* const m_allocator;
    std::deque<std::shared_ptr<CacheRequest>> m_requests;
    mutable std::recursive_mutex m_cache_lock;
    std::condition_variable_any m_planner_signal;
    std::thread m_planner;
    std::atomic<bool> m_planner_started{false};
    std::atomic<bool> m_stop{false};
    std::map<CacheKey, CacheEntry> m_cache;
    std::map<HistoryKey, HistoryValue> m_history;
};

}  // namespace KZ
