// The agent cache's memory budget, eviction, clearing by model file and the
// cache report.

#include <ostream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <string>

#include "Core/kz_agent_cache_memory.h"
#include "Utilities/kz_file_utilities.h"
#include "tests/agent_cache/agent_cache_test_helpers.h"

namespace {

using namespace agentcachetest;
using KZ::CoreAgentCache;
namespace memory = KZ::AgentCacheMemory;

// Checks how the cache's memory budget is measured and settled, and then what the budget, clear
// and cacheDump do to real entries. The first half calls the functions of KZ::AgentCacheMemory
// directly; the second runs agents of the dummy type through a CoreAgentCache. Settings come from
// kz.json in the working directory, so tests that depend on them write the file into a scratch
// directory and make that the current one first. A cache made with budget 0 settles its budget
// from those settings when its first request arrives, not in its constructor.
constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1024 * MiB;
constexpr double generousTimeoutMs = 10000;

// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// data is in the file before the next read.
void fileWrite(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// ---- memory measurements and the budget ----

TEST(AgentCacheMemory, ResidentSizeIsReadFromTheProcessStatus)
{
    const uint64_t kibibytes = memory::residentKibibytes();
    EXPECT_GT(kibibytes, 0u);
    EXPECT_LT(kibibytes, 64u * 1024 * 1024) << "more than 64 GiB resident is not a plausible reading";
    const uint64_t bytes = memory::residentBytes();
    EXPECT_EQ(bytes % 1024, 0u);
    // The two readings are taken at different moments and the process may grow or shrink between
    // them, so they need only agree within 64 MiB.
    EXPECT_NEAR(static_cast<double>(bytes), static_cast<double>(kibibytes) * 1024, 64.0 * MiB);
}

// One row of the budget table, all in bytes. The budget is half the limit less the resident size:
// for 1 GiB and 100 MiB resident, 512 - 100 = 412 MiB.
struct LimitCase {
    uint64_t limit;
    uint64_t resident;
    uint64_t budget;
};

// Test names show the case, not the bytes of the struct.
void PrintTo(const LimitCase& value, std::ostream* os)
{
    *os << "limit " << value.limit << " resident " << value.resident;
}

class AgentCacheBudgetFromLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(AgentCacheBudgetFromLimit, IsHalfTheLimitLessTheResidentSizeNeverBelowZero)
{
    const LimitCase c = GetParam();
    EXPECT_EQ(memory::budgetFromMemoryLimit(c.limit, c.resident), c.budget);
}

// The rows sit around the turning point at half the limit: one byte below it leaves a budget of 1,
// exactly on it leaves 0. A limit of 3 gives 1 because halving rounds down.
INSTANTIATE_TEST_SUITE_P(Table, AgentCacheBudgetFromLimit,
                         ::testing::Values(LimitCase{GiB, 100 * MiB, 412 * MiB}, LimitCase{GiB, 0, 512 * MiB},
                                           LimitCase{GiB, 512 * MiB - 1, 1},
                                           // A process already above half the limit gets no budget:
                                           // every creation evicts, instead of a wrapped-around
                                           // budget that never does.
                                           LimitCase{GiB, 512 * MiB, 0}, LimitCase{GiB, 600 * MiB, 0},
                                           LimitCase{0, 0, 0}, LimitCase{3, 0, 1}));

class AgentCacheBudgetSettings : public ::testing::Test {
protected:
    void settingsWrite(const std::string& content) { fileWrite(m_directory / "kz.json", content); }

    // Worked out anew for each comparison, because the resident size changes while the tests run.
    uint64_t budgetWithoutSettingsNow() const
    {
        return memory::budgetFromMemoryLimit(KZ::FileHelper::systemRAMLimitGet(), memory::residentBytes());
    }

    const std::filesystem::path m_directory = scratchDirectory("settings");
    // Must stay below m_directory, since members are initialised in order and the directory has to
    // exist before it is entered.
    ScopedWorkingDirectory m_working_directory{m_directory};
};

TEST_F(AgentCacheBudgetSettings, CacheMemoryBytesIsTheBudget)
{
    settingsWrite(R"({"cache_memory_bytes": 123456789, "base_path": "/nowhere"})");
    // Every call reads the file again, which lets one test go through several settings.
    EXPECT_EQ(memory::budgetSettle(), 123456789u);
    settingsWrite(R"({"cache_memory_bytes": 0})");
    EXPECT_EQ(memory::budgetSettle(), 0u);
    settingsWrite(R"({"cache_memory_bytes": -5})");
    EXPECT_EQ(memory::budgetSettle(), 0u) << "a negative budget must not wrap to a huge one";
    settingsWrite(R"({"cache_memory_bytes": 1e300})");
    EXPECT_EQ(memory::budgetSettle(), std::numeric_limits<uint64_t>::max()) << "beyond 64 bits is the largest budget";
    // A fraction is cut off, not rounded: 4096.7 becomes 4096.
    settingsWrite(R"({"cache_memory_bytes": 4096.7})");
    EXPECT_EQ(memory::budgetSettle(), 4096u);
}

TEST_F(AgentCacheBudgetSettings, WithoutTheSettingTheMemoryLimitDecides)
{
    // Four ways to have no setting: text that does not parse, an object without the member, a
    // document that is not an object, and an empty file. Each falls back to the memory limit
    // without an error.
    for (const std::string content : {"this is not JSON", R"({"other": 1})", R"([1, 2])", ""}) {
        settingsWrite(content);
        const uint64_t expected = budgetWithoutSettingsNow();
        // The expected value was computed a moment earlier from another resident size, hence the
        // tolerance of 32 MiB.
        EXPECT_NEAR(static_cast<double>(memory::budgetSettle()), static_cast<double>(expected), 32.0 * MiB)
            << "settings: " << content;
    }
    std::filesystem::remove(m_directory / "kz.json");
    EXPECT_NEAR(static_cast<double>(memory::budgetSettle()), static_cast<double>(budgetWithoutSettingsNow()),
                32.0 * MiB);
}

TEST_F(AgentCacheBudgetSettings, NonNumericCacheMemoryBytesRaises)
{
    settingsWrite(R"({"cache_memory_bytes": "lots"})");
    // A setting that is present but not a number is an error, unlike a missing one, which falls
    // back quietly.
    EXPECT_THROW(memory::budgetSettle(), std::exception);
}

TEST(AgentCacheMemory, FileNameIsThePartAfterTheLastSlash)
{
    EXPECT_EQ(memory::fileNameOf("/any/dir/model.rknn"), "model.rknn");
    EXPECT_EQ(memory::fileNameOf("model.rknn"), "model.rknn");
    // The empty name matters to clear: a path ending in a slash must match no entry, whereas an
    // empty path clears everything.
    EXPECT_EQ(memory::fileNameOf("/any/dir/"), "");
    EXPECT_EQ(memory::fileNameOf(""), "");
}

// ---- eviction, clearing and the report, with agents of the dummy type ----

class AgentCacheEntries : public ::testing::Test {
protected:
    void cacheMake(uint64_t budget) { m_cache = std::make_unique<CoreAgentCache>(m_allocator.get(), budget); }

    // Acquires and releases an agent of the dummy type for the model path.
    void use(uint64_t hash, const std::string& model_path, uint64_t mask = 0x1)
    {
        // The hash tells agents on the same device apart, so use(1, ...) and use(2, ...) make two
        // entries.
        const auto cache_key = key("DUMMY", "DUMMY", mask, hash);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_NE(m_cache->agentAcquire(1, cache_key, KZ::json::object(), model_path, generousTimeoutMs, 0), nullptr);
        m_cache->agentRelease(cache_key, true);
    }

    std::set<std::string> cachedModelPaths() const
    {
        // A set gives a fixed order for comparison but merges equal paths, so tests that count
        // entries use size().
        std::set<std::string> paths;
        const KZ::json report = m_cache->cacheDump();
        for (const auto& agent : report["AgentList"]) {
            paths.insert(agent["ModelPath"].get<std::string>());
        }
        return paths;
    }

    std::unique_ptr<KZ::CoreResourceAllocator> m_allocator = allocatorMake();
    std::unique_ptr<CoreAgentCache> m_cache;
};

TEST_F(AgentCacheEntries, CacheMemoryBytesZeroEvictsEveryAgentBeforeEachCreation)
{
    const auto directory = scratchDirectory("evict");
    fileWrite(directory / "kz.json", R"({"cache_memory_bytes": 0})");
    ScopedWorkingDirectory working_directory(directory);
    cacheMake(0);

    // The first request settles the budget, so memoryBudget is read only after it.
    use(1, "/models/a.bin");
    EXPECT_EQ(KZ::CoreAgentCacheTestAccess(*m_cache).memoryBudget(), 0u);
    use(2, "/models/b.bin");
    // With a budget of 0 any resident size is too much, so creating b evicted a, and b itself
    // stays until the next creation.
    EXPECT_EQ(cachedModelPaths(), std::set<std::string>{"/models/b.bin"});

    // An agent in use is evicted too; its holder keeps it, and its release
    // finds no entry.
    const auto held_key = key("DUMMY", "DUMMY", 0x2, 3);
    // This agent and the next use different devices, 0x2 and 0x4, so the second request does not
    // have to wait for the held one.
    const auto held = m_cache->agentAcquire(1, held_key, KZ::json::object(), "/models/c.bin", generousTimeoutMs, 0);
    ASSERT_NE(held, nullptr);
    use(4, "/models/d.bin", 0x4);
    EXPECT_EQ(cachedModelPaths(), std::set<std::string>{"/models/d.bin"});
    EXPECT_FALSE(m_cache->agentRelease(held_key, true));
}

TEST_F(AgentCacheEntries, SettlementFailureReachesTheFirstRequestAndTheNextOneSettlesAgain)
{
    const auto directory = scratchDirectory("retry");
    fileWrite(directory / "kz.json", R"({"cache_memory_bytes": "lots"})");
    ScopedWorkingDirectory working_directory(directory);
    cacheMake(0);

    const auto cache_key = key("DUMMY", "DUMMY", 0x1, 1);
    // The constructor accepted the cache; the bad setting is met only here, and the requester gets
    // the exception.
    EXPECT_THROW(m_cache->agentAcquire(1, cache_key, KZ::json::object(), "/models/a.bin", generousTimeoutMs, 0),
                 std::exception);
    EXPECT_EQ(m_cache->size(), 0u);

    fileWrite(directory / "kz.json", R"({"cache_memory_bytes": 4096})");
    // The same key and the same cache object succeed once the file is corrected, so the failed
    // attempt was not remembered as settled.
    use(1, "/models/a.bin");
    EXPECT_EQ(KZ::CoreAgentCacheTestAccess(*m_cache).memoryBudget(), 4096u);
}

TEST_F(AgentCacheEntries, BudgetAboveTheResidentSizeEvictsNothing)
{
    cacheMake(noEviction);
    use(1, "/models/a.bin");
    use(2, "/models/b.bin");
    use(3, "/models/c.bin");
    // The three entries share a device and differ in hash alone, so each creation was a chance to
    // evict.
    EXPECT_EQ(m_cache->size(), 3u);
}

TEST_F(AgentCacheEntries, ClearByModelFileRemovesThatFileNameInAnyDirectory)
{
    cacheMake(noEviction);
    use(1, "/a/x/model.rknn");
    use(2, "/b/model.rknn");
    use(3, "/a/x/other.rknn");
    // A bare name without a directory has to match as well, because only the part after the last
    // slash is compared.
    use(4, "model.rknn");

    m_cache->clear("/any/dir/");
    EXPECT_EQ(m_cache->size(), 4u) << "a path ending in / names no file";

    m_cache->clear("/any/dir/model.rknn");
    EXPECT_EQ(cachedModelPaths(), std::set<std::string>{"/a/x/other.rknn"});

    // Leaves two entries with different file names, so the empty path is shown to clear regardless
    // of name.
    use(5, "/c/model.rknn");
    m_cache->clear("");
    EXPECT_EQ(m_cache->size(), 0u);
}

TEST_F(AgentCacheEntries, ReportOfAnEmptyCache)
{
    cacheMake(noEviction);
    const KZ::json report = m_cache->cacheDump();
    EXPECT_EQ(report["AgentCacheSize"], 0);
    // The list must be an empty array and not null, so a reader can loop over it without a special
    // case.
    ASSERT_TRUE(report["AgentList"].is_array());
    EXPECT_TRUE(report["AgentList"].empty());
}

TEST_F(AgentCacheEntries, ReportListsEveryEntryInKeyOrderAndSurvivesAMissingModelFile)
{
    cacheMake(noEviction);
    const auto directory = scratchDirectory("models");
    const auto model = directory / "model.bin";
    // 2.5 MiB is chosen to show the rounding: the report must say 2, the whole MiB only.
    fileWrite(model, std::string(2 * MiB + MiB / 2, 'x'));
    const auto gone = directory / "gone.bin";
    fileWrite(gone, "soon removed");

    // The hashes run against the masks: hash 9 goes with mask 0x1 and hash 1 with 0x6. Sorting by
    // hash first would swap the two entries.
    use(9, model.string(), 0x1);
    use(1, gone.string(), 0x6);
    // Removed after its agent is cached, so the entry stays while the report can no longer find
    // the file.
    std::filesystem::remove(gone);

    const KZ::json report = m_cache->cacheDump();
    std::set<std::string> keys;
    for (const auto& member : report.items()) {
        keys.insert(member.key());
    }
    // Compares the whole set of names, so an added member fails the test just as a missing one
    // does.
    EXPECT_EQ(keys, (std::set<std::string>{"TotalSystemMemory_MB", "CurrentlyUsedMemory_MB", "AgentCacheSize",
                                           "AgentList"}));
    EXPECT_EQ(report["TotalSystemMemory_MB"], KZ::FileHelper::systemRAMLimitGet() / MiB);
    EXPECT_GT(report["CurrentlyUsedMemory_MB"].get<uint64_t>(), 0u);
    EXPECT_EQ(report["AgentCacheSize"], 2);

    const KZ::json& agents = report["AgentList"];
    ASSERT_EQ(agents.size(), 2u);
    const std::regex timestamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    for (const auto& agent : agents) {
        std::set<std::string> members;
        for (const auto& member : agent.items()) {
            members.insert(member.key());
        }
        EXPECT_EQ(members, (std::set<std::string>{"AgentType", "DeviceType", "DeviceMask", "ModelPath",
                                                  "ModelSize_MB", "Timestamp"}));
        EXPECT_EQ(agent["AgentType"], "DUMMY");
        EXPECT_EQ(agent["DeviceType"], "DUMMY");
        // regex_match must cover the whole string, so a fraction of a second or a time zone after
        // the seconds would fail.
        EXPECT_TRUE(std::regex_match(agent["Timestamp"].get<std::string>(), timestamp)) << agent["Timestamp"];
    }
    // Key order: the mask decides before the hash.
    EXPECT_EQ(agents[0]["DeviceMask"], 0x1);
    EXPECT_EQ(agents[0]["ModelPath"], model.string());
    EXPECT_EQ(agents[0]["ModelSize_MB"], 2);
    EXPECT_EQ(agents[1]["DeviceMask"], 0x6);
    EXPECT_EQ(agents[1]["ModelPath"], gone.string());
    EXPECT_TRUE(agents[1]["ModelSize_MB"].is_null()) << "the size of a removed model file is unknown";
}

}  // namespace
