#pragma once
// Helpers shared by the agent-cache tests: access to the planner's internals
// for synthetic requests, a resource allocator over the fixture plug-in, and
// small utilities.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_agent_cache.h"
#include "Core/kz_resource_allocator.h"
#include "Core/kz_runtime_agent_if.h"
#include "Utilities/kz_tensor_structs.h"

namespace KZ {

// Reaches the planner's ranking and the cache's state the way the planner
// does, under the cache lock. Used on a cache whose planner has not started,
// so nothing but the test touches the queue.
class CoreAgentCacheTestAccess {
public:
    using Request = CoreAgentCache::CacheRequest;
    using Key = CoreAgentCache::CacheKey;

    explicit CoreAgentCacheTestAccess(CoreAgentCache& cache) : m_cache(cache) {}

    void enqueue(const std::shared_ptr<Request>& request)
    {
        auto lock = m_cache.lockAcquire();
        m_cache.m_requests.push_back(request);
    }

    // A cache entry without an agent: the ranking looks only at keys and use counts.
    void entryPut(const Key& key, int32_t use_count, bool configuring = false)
    {
        auto lock = m_cache.lockAcquire();
        CoreAgentCache::CacheEntry entry;
        entry.m_use_count = use_count;
        entry.m_configuring = configuring;
        entry.m_model_path = "synthetic";
        entry.m_last_use = std::chrono::system_clock::now();
        m_cache.m_cache[key] = entry;
    }

    // Records count services of the request on its device group, as the
    // planner does after serving it.
    void historyServe(const Request& request, size_t count)
    {
        auto lock = m_cache.lockAcquire();
        for (size_t i = 0; i < count; ++i) {
            m_cache.historyUpdate(request);
        }
    }

    uint64_t historyCount(const Request& request)
    {
        auto lock = m_cache.lockAcquire();
        return m_cache.historyGet(request).m_count;
    }

    std::shared_ptr<Request> mostSuitable()
    {
        auto lock = m_cache.lockAcquire();
        return m_cache.mostSuitableRequestGet();
    }

    // Serves a request the way the planner serves the one it chose.
    void serve(const std::shared_ptr<Request>& request)
    {
        auto lock = m_cache.lockAcquire();
        m_cache.requestServe(request);
    }

    std::vector<std::shared_ptr<Request>> queue()
    {
        auto lock = m_cache.lockAcquire();
        return {m_cache.m_requests.begin(), m_cache.m_requests.end()};
    }

    uint64_t memoryBudget()
    {
        auto lock = m_cache.lockAcquire();
        return m_cache.m_memory_budget;
    }

    // Waits (generously) until the queue holds count requests.
    bool waitForQueueLength(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (queue().size() == count) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

private:
    CoreAgentCache& m_cache;
};

}  // namespace KZ

namespace agentcachetest {

// Device names of the fixture plug-in's types, one per busy rule, and the
// built-in dummy type.
inline const std::string fixtureAgent = "ACTEST";
inline const std::string modeDevice[4] = {"MODE0", "MODE1", "MODE2", "MODE3"};

// A budget that never evicts.
constexpr uint64_t noEviction = ~uint64_t(0);

// The resource allocator loads the plug-ins beside the test executable: the
// fixture plug-in and nothing else.
inline std::unique_ptr<KZ::CoreResourceAllocator> allocatorMake()
{
    return std::make_unique<KZ::CoreResourceAllocator>(KZ::RuntimeDeviceType::Traits());
}

inline KZ::CoreAgentCache::CacheKey key(const std::string& agent, const std::string& device, uint64_t mask,
                                        uint64_t hash)
{
    return KZ::CoreAgentCache::CacheKey{agent, device, mask, hash};
}

inline KZ::CoreAgentCache::CacheKey fixtureKey(unsigned mode, uint64_t mask, uint64_t hash)
{
    return key(fixtureAgent, modeDevice[mode], mask, hash);
}

inline KZ::json documentWithBatch(uint64_t eager_batch_size)
{
    return KZ::json{{"DEVICE", KZ::json::array({{{"EagerBatchSize", eager_batch_size}}})}};
}

// What a fixture agent tells about itself.
inline KZ::json agentReport(KZ::RuntimeAgentIf& agent)
{
    KZ::json timing = KZ::json::object();
    agent.Forward(KZ::BasicTensorVector(), &timing);
    return timing;
}

// Changes the working directory for the lifetime of the object.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::filesystem::path& directory)
        : m_previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(directory);
    }
    ~ScopedWorkingDirectory()
    {
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
    }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    std::filesystem::path m_previous;
};

// A fresh directory under HOME (which the test main makes per process).
inline std::filesystem::path scratchDirectory(const std::string& name)
{
    const std::filesystem::path directory = std::filesystem::path(std::getenv("HOME")) / name;
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    return directory;
}

}  // namespace agentcachetest
