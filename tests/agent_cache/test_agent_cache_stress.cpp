// Many threads requesting and releasing agents on the three devices of every
// busy rule's type for a bounded time, with timeouts short enough that some
// requests expire as they are served. Afterwards every device is free, no use
// is left counted, and every agent the plug-in made is held by the cache or
// gone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kz_exception.h"
#include "Utilities/kz_trace.h"
#include "tests/agent_cache/agent_cache_test_helpers.h"

namespace {

using namespace agentcachetest;
using KZ::CoreAgentCache;
using Key = CoreAgentCache::CacheKey;

constexpr double generousTimeoutMs = 10000;
constexpr auto stressDuration = std::chrono::milliseconds(1500);
constexpr int threadCount = 12;

struct StressType {
    std::string agent;
    std::string device;
    unsigned mode;
};

const std::vector<StressType> stressTypes = {
    {fixtureAgent, "MODE0", 0}, {fixtureAgent, "MODE1", 1}, {fixtureAgent, "MODE2", 2},
    {fixtureAgent, "MODE3", 3}, {"DUMMY", "DUMMY", 0},
};

// What the busy rules promise about the agents in use at any moment: mode 0,
// one holder per device; mode 1, one holder per key; mode 2, one key per
// device. Holders are added after acquiring and removed before releasing, so
// the record never holds more than the cache counts.
class HolderRecord {
public:
    // Returns a description of the broken promise, or "" when none is.
    std::string add(const Key& key, unsigned mode)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& [held, count] : m_in_use) {
            if (count == 0 || held.m_runtime_agent != key.m_runtime_agent || held.m_device_name != key.m_device_name) {
                continue;
            }
            const bool shared_devices = (held.m_device_mask & key.m_device_mask) != 0;
            if (mode == 0 && shared_devices) {
                return "two holders on one device: " + held.description() + " and " + key.description();
            }
            if (mode == 1 && held == key) {
                return "two holders of one agent: " + key.description();
            }
            if (mode == 2 && shared_devices && held != key) {
                return "two keys on one device: " + held.description() + " and " + key.description();
            }
        }
        ++m_in_use[key];
        return "";
    }

    void remove(const Key& key)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        --m_in_use[key];
    }

private:
    std::mutex m_lock;
    std::map<Key, int> m_in_use;
};

struct Tally {
    std::atomic<long> served{0};
    std::atomic<long> expired{0};
    std::atomic<long> released_without_entry{0};
    std::atomic<long> errors{0};
};

class TraceLevelScope {
public:
    explicit TraceLevelScope(uint32_t level) : m_previous(__kz_trace_CoreAgentCache.exchange(level)) {}
    ~TraceLevelScope() { __kz_trace_CoreAgentCache.store(m_previous); }

private:
    uint32_t m_previous;
};

TEST(AgentCacheStress, ManyThreadsOnThreeDevicesEndWithEveryDeviceFreeAndEveryAgentAccountedFor)
{
    // Every trace point of the cache is formatted and posted meanwhile.
    TraceLevelScope full_trace(KZTrace::lvlFull);

    auto allocator = allocatorMake();
    auto cache = std::make_unique<CoreAgentCache>(allocator.get(), noEviction);

    std::vector<std::pair<Key, unsigned>> keys;
    for (const StressType& type : stressTypes) {
        for (uint64_t mask : {0x1, 0x2, 0x4, 0x3, 0x6, 0x5, 0x7}) {
            for (uint64_t hash : {1, 2}) {
                keys.emplace_back(key(type.agent, type.device, mask, hash), type.mode);
            }
        }
    }
    const double timeouts_ms[] = {0, 0.05, 1, 20, generousTimeoutMs};

    HolderRecord holders;
    Tally tally;
    std::mutex failures_lock;
    std::vector<std::string> failures;
    const auto deadline = std::chrono::steady_clock::now() + stressDuration;

    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        threads.emplace_back([&, thread] {
            std::mt19937 random(static_cast<unsigned>(thread) * 7919u + 1);
            std::uniform_int_distribution<size_t> pick_key(0, keys.size() - 1);
            std::uniform_int_distribution<size_t> pick_timeout(0, std::size(timeouts_ms) - 1);
            std::uniform_int_distribution<int> pick_hold_us(0, 200);
            while (std::chrono::steady_clock::now() < deadline) {
                const auto& [cache_key, mode] = keys[pick_key(random)];
                const double timeout_ms = timeouts_ms[pick_timeout(random)];
                const auto asked = std::chrono::steady_clock::now();
                try {
                    const auto agent = cache->agentAcquire(thread, cache_key, KZ::json::object(), "/models/stress.bin",
                                                           timeout_ms, 0);
                    if (!agent) {
                        ++tally.expired;
                        continue;
                    }
                    ++tally.served;
                    const std::string broken = holders.add(cache_key, mode);
                    if (!broken.empty()) {
                        std::lock_guard<std::mutex> lock(failures_lock);
                        failures.push_back(broken);
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(pick_hold_us(random)));
                    if (broken.empty()) {
                        holders.remove(cache_key);
                    }
                    if (!cache->agentRelease(cache_key, true)) {
                        ++tally.released_without_entry;
                    }
                } catch (const KZException& error) {
                    // A served request still waits for its devices' lock, which
                    // the last holder lets go of just after its release: on a
                    // busy machine that wait may outlast a short time-out, and
                    // then the request ends as expired, never sooner.
                    const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - asked;
                    if (error.id() == KZ::ERR_TIMEOUT && timeout_ms < generousTimeoutMs && waited.count() >= timeout_ms) {
                        ++tally.expired;
                        continue;
                    }
                    ++tally.errors;
                    std::lock_guard<std::mutex> lock(failures_lock);
                    failures.push_back(error.what());
                } catch (const std::exception& error) {
                    ++tally.errors;
                    std::lock_guard<std::mutex> lock(failures_lock);
                    failures.push_back(error.what());
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    EXPECT_EQ(tally.errors, 0);
    EXPECT_EQ(tally.released_without_entry, 0) << "nothing evicts or clears, so every release finds its entry";
    EXPECT_GT(tally.served, 100) << "the stress served too few requests to mean anything";
    std::cout << "served " << tally.served << ", expired " << tally.expired << "\n";

    // Every device is free.
    for (const StressType& type : stressTypes) {
        const KZ::DeviceTypeIndex index = allocator->deviceTypeFromName(type.agent, type.device);
        // Another process may hold a device a moment; a use left here would hold it for good.
        EXPECT_TRUE(allocator->deviceLock(index, 0x7, generousTimeoutMs)) << type.device << " still has a locked device";
        allocator->deviceUnlock(index, 0x7);
    }

    // No use is left counted: on the exclusive types any leaked use would
    // hold these requests back until they time out.
    for (const auto& [cache_key, mode] : keys) {
        const auto agent = cache->agentAcquire(0, cache_key, KZ::json::object(), "/models/stress.bin", generousTimeoutMs, 0);
        ASSERT_NE(agent, nullptr) << "a use of " << cache_key.description() << " leaked";
        cache->agentRelease(cache_key, true);
    }

    // Every agent that the plug-in made is one of the cache's entries.
    const KZ::json report = cache->cacheDump();
    size_t cached_plugin_agents = 0;
    for (const auto& agent : report["AgentList"]) {
        cached_plugin_agents += agent["AgentType"] == fixtureAgent ? 1 : 0;
    }
    EXPECT_EQ(report["AgentCacheSize"], keys.size());
    {
        const Key probe_key = fixtureKey(3, 0x1, 1);
        const auto probe =
            cache->agentAcquire(0, probe_key, KZ::json::object(), "/models/stress.bin", generousTimeoutMs, 0);
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(agentReport(*probe)["live_agents"], cached_plugin_agents);
        cache->agentRelease(probe_key, true);
    }

    // And none outlives the cache.
    cache.reset();
    std::unique_ptr<KZ::RuntimeAgentIf> fresh(
        allocator->createRuntimeAgent(allocator->deviceTypeFromName(fixtureAgent, "MODE0"), "/models/fresh.bin"));
    EXPECT_EQ(agentReport(*fresh)["live_agents"], 1) << "agents outlived the cache";
}

}  // namespace
