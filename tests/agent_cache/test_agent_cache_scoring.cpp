// The planner's choice among queued requests: busy rules per mode of the
// device type, batch continuation and batch end, expired requests. The
// requests are synthetic, on the fixture plug-in's device types, and ranked
// with no planner thread running.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/agent_cache/agent_cache_test_helpers.h"

namespace {

using namespace agentcachetest;
using KZ::CoreAgentCache;
using KZ::CoreAgentCacheTestAccess;

constexpr int none = -1;

struct EntrySetup {
    unsigned mode;  // device type of the entry's key
    uint64_t mask;
    uint64_t hash;
    int32_t use_count;
};

struct RequestSetup {
    uint64_t mask;
    uint64_t hash;
    int32_t job = 1;
    uint64_t eager_batch_size = 8;
    bool expired = false;
};

struct HistorySetup {
    size_t request;     // the request whose key is recorded as the group's last batch
    size_t count;       // services of it in a row
    int32_t job = -1;   // job recorded instead of the request's own, when not -1
};

struct ScoringCase {
    std::string name;
    unsigned mode;  // device type of every request
    std::vector<EntrySetup> entries;
    std::vector<RequestSetup> requests;
    std::vector<HistorySetup> history;
    int expected;  // index of the request chosen, or none
};

std::ostream& operator<<(std::ostream& out, const ScoringCase& c)
{
    return out << c.name;
}

class AgentCacheScoring : public ::testing::TestWithParam<ScoringCase> {
protected:
    std::shared_ptr<CoreAgentCache::CacheRequest> requestMake(unsigned mode, const RequestSetup& setup)
    {
        auto request = std::make_shared<CoreAgentCache::CacheRequest>();
        request->m_key = fixtureKey(mode, setup.mask, setup.hash);
        request->m_device_type = m_allocator->deviceTypeFromName(fixtureAgent, modeDevice[mode]);
        request->m_device_type_info = m_allocator->deviceTypeInfoGet(request->m_device_type);
        request->m_model_path = "synthetic";
        request->m_job = setup.job;
        request->m_eager_batch_size = setup.eager_batch_size;
        request->m_expired = setup.expired;
        return request;
    }

    std::unique_ptr<KZ::CoreResourceAllocator> m_allocator = allocatorMake();
    CoreAgentCache m_cache{m_allocator.get(), noEviction};
    CoreAgentCacheTestAccess m_access{m_cache};
};

TEST_P(AgentCacheScoring, ChoosesTheExpectedRequest)
{
    const ScoringCase& c = GetParam();
    ASSERT_EQ(m_allocator->deviceTypeInfoGet(m_allocator->deviceTypeFromName(fixtureAgent, modeDevice[c.mode]))
                      .m_traits.to_ullong() & 3u,
              c.mode)
        << "the fixture plug-in's type does not have the busy rule the case is about";

    for (const EntrySetup& entry : c.entries) {
        m_access.entryPut(fixtureKey(entry.mode, entry.mask, entry.hash), entry.use_count);
    }
    std::vector<std::shared_ptr<CoreAgentCache::CacheRequest>> requests;
    for (const RequestSetup& setup : c.requests) {
        requests.push_back(requestMake(c.mode, setup));
    }
    for (const HistorySetup& history : c.history) {
        auto served = requestMake(c.mode, c.requests.at(history.request));
        if (history.job != -1) {
            served->m_job = history.job;
        }
        m_access.historyServe(*served, history.count);
    }
    for (const auto& request : requests) {
        m_access.enqueue(request);
    }

    const auto chosen = m_access.mostSuitable();
    if (c.expected == none) {
        EXPECT_EQ(chosen, nullptr) << "chose the request with key " << chosen->m_key.description();
    } else {
        ASSERT_NE(chosen, nullptr) << "no request chosen";
        EXPECT_EQ(chosen, requests.at(c.expected)) << "chose the request with key " << chosen->m_key.description();
    }
}

// Keys are told apart by their hash; job 1 unless a case says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Modes, AgentCacheScoring,
    ::testing::Values(
        // Mode 0: one agent at a time on a device, whatever its key.
        ScoringCase{"mode0_empty_queue_serves_nothing", 0, {}, {}, {}, none},
        ScoringCase{"mode0_free_devices_served", 0, {}, {{1, 1}}, {}, 0},
        ScoringCase{"mode0_other_key_on_shared_device_busy", 0, {{0, 3, 9, 1}}, {{1, 1}}, {}, none},
        ScoringCase{"mode0_own_key_in_use_busy", 0, {{0, 1, 1, 1}}, {{1, 1}}, {}, none},
        ScoringCase{"mode0_disjoint_devices_served", 0, {{0, 3, 9, 1}}, {{4, 1}}, {}, 0},
        ScoringCase{"mode0_entry_not_in_use_does_not_block", 0, {{0, 1, 9, 0}}, {{1, 1}}, {}, 0},
        ScoringCase{"mode0_agent_of_other_type_does_not_block", 0, {{1, 1, 9, 1}}, {{1, 1}}, {}, 0},
        ScoringCase{"mode0_busy_request_passed_over", 0, {{0, 1, 9, 1}}, {{1, 1}, {2, 2}}, {}, 1},
        // Mode 1: only the request's own agent is exclusive.
        ScoringCase{"mode1_own_key_in_use_busy", 1, {{1, 1, 1, 1}}, {{1, 1}}, {}, none},
        ScoringCase{"mode1_other_key_on_shared_device_served", 1, {{1, 1, 9, 1}}, {{1, 1}}, {}, 0},
        // Mode 2: the first agent in use on the devices, in key order, decides.
        ScoringCase{"mode2_other_key_on_shared_device_busy", 2, {{2, 1, 9, 1}}, {{1, 1}}, {}, none},
        ScoringCase{"mode2_own_key_first_in_key_order_served", 2, {{2, 1, 1, 1}, {2, 1, 9, 1}}, {{1, 1}}, {}, 0},
        ScoringCase{"mode2_other_key_earlier_in_key_order_busy", 2, {{2, 1, 0, 1}, {2, 1, 1, 1}}, {{1, 1}}, {},
                    none},
        ScoringCase{"mode2_disjoint_devices_served", 2, {{2, 1, 9, 1}}, {{6, 1}}, {}, 0},
        // Mode 3: never busy.
        ScoringCase{"mode3_never_busy", 3, {{3, 1, 1, 1}, {3, 1, 9, 1}}, {{1, 1}}, {}, 0},
        ScoringCase{"equal_scores_earliest_wins", 3, {}, {{1, 1}, {2, 2}}, {}, 0},
        // Batches: a request continuing its job's batch on its device group goes first.
        ScoringCase{"batch_continues_ahead_of_earlier_request", 3, {}, {{1, 1, 1}, {2, 2, 2}}, {{1, 1}}, 1},
        ScoringCase{"batch_continues_below_eager_size", 3, {}, {{1, 1, 1}, {2, 2, 2, 80}}, {{1, 79}}, 1},
        ScoringCase{"full_batch_scores_like_any_request", 3, {}, {{1, 1, 1}, {2, 2, 2, 2}}, {{1, 2}}, 0},
        ScoringCase{"batch_of_another_job_not_continued", 3, {}, {{1, 1, 1}, {2, 2, 2}}, {{1, 1, 7}}, 0},
        ScoringCase{"batch_continuation_still_needs_free_devices", 0, {{0, 2, 9, 1}}, {{1, 1, 1}, {2, 2, 2}},
                    {{1, 1}}, 0},
        // Mode 2: a full batch gives way to an earlier request overlapping its devices.
        ScoringCase{"mode2_full_batch_gives_way_to_overlapping_request", 2, {{2, 1, 9, 1}},
                    {{3, 1, 1}, {2, 2, 2, 2}}, {{1, 2}}, none},
        ScoringCase{"mode2_full_batch_without_overlap_served", 2, {{2, 1, 9, 1}}, {{1, 1, 1}, {2, 2, 2, 2}},
                    {{1, 2}}, 1},
        ScoringCase{"mode1_full_batch_does_not_give_way", 1, {{1, 3, 1, 1}}, {{3, 1, 1}, {2, 2, 2, 2}}, {{1, 2}},
                    1},
        // Expired requests are neither chosen nor counted as earlier requests.
        ScoringCase{"expired_request_skipped", 3, {}, {{1, 1, 1, 8, true}, {2, 2}}, {}, 1},
        ScoringCase{"expired_request_does_not_hold_back_full_batch", 2, {{2, 1, 9, 1}},
                    {{3, 1, 1, 8, true}, {2, 2, 2, 2}}, {{1, 2}}, 1}),
    [](const ::testing::TestParamInfo<ScoringCase>& info) { return info.param.name; });

class AgentCacheQueue : public AgentCacheScoring {};

TEST_F(AgentCacheQueue, ChosenAndExpiredRequestsLeaveTheQueueOthersKeepTheirOrder)
{
    m_access.entryPut(fixtureKey(0, 1, 9), 1);
    const auto busy_first = requestMake(0, {1, 1});
    const auto expired = requestMake(0, {2, 2, 1, 8, true});
    const auto free = requestMake(0, {2, 3});
    const auto busy_last = requestMake(0, {1, 4});
    for (const auto& request : {busy_first, expired, free, busy_last}) {
        m_access.enqueue(request);
    }

    EXPECT_EQ(m_access.mostSuitable(), free);
    EXPECT_THAT(m_access.queue(), ::testing::ElementsAre(busy_first, busy_last));

    // With only busy requests left, nothing is served and they stay queued.
    EXPECT_EQ(m_access.mostSuitable(), nullptr);
    EXPECT_THAT(m_access.queue(), ::testing::ElementsAre(busy_first, busy_last));
}

TEST_F(AgentCacheQueue, AgentStillBeingConfiguredHoldsBackItsKeyOnly)
{
    m_access.entryPut(fixtureKey(3, 0x1, 1), 1, true);
    const auto same_key = requestMake(3, {1, 1});
    const auto other_key = requestMake(3, {1, 2});
    m_access.enqueue(same_key);
    m_access.enqueue(other_key);

    EXPECT_EQ(m_access.mostSuitable(), other_key);
    EXPECT_EQ(m_access.mostSuitable(), nullptr);
    EXPECT_THAT(m_access.queue(), ::testing::ElementsAre(same_key));
}

TEST_F(AgentCacheQueue, HistoryCountsServicesOfOneKeyAndJobInARow)
{
    const auto first = requestMake(3, {1, 1, 1});
    const auto same_group_other_key = requestMake(3, {1, 2, 1});
    const auto same_key_other_job = requestMake(3, {1, 1, 5});

    EXPECT_EQ(m_access.historyCount(*first), 0u);
    m_access.historyServe(*first, 3);
    EXPECT_EQ(m_access.historyCount(*first), 3u);

    // Another key on the same device group starts a new batch.
    m_access.historyServe(*same_group_other_key, 1);
    EXPECT_EQ(m_access.historyCount(*first), 1u);
    m_access.historyServe(*first, 1);
    EXPECT_EQ(m_access.historyCount(*first), 1u);

    // So does the same key for another job.
    m_access.historyServe(*same_key_other_job, 1);
    EXPECT_EQ(m_access.historyCount(*first), 1u);

    // Another device group has its own history.
    EXPECT_EQ(m_access.historyCount(*requestMake(3, {2, 1, 1})), 0u);
}

}  // namespace
