// The cloud cache clean-up: least recently used idle models go until the
// cache is within its limit; models in use (in another process) stay; one
// pass at a time.

#include <gtest/gtest.h>

#include <chrono>

#include "Core/kz_server_zoo_cloud.h"
#include "Utilities/kz_file_lock.h"
#include "tests/zoo/zoo_test_support.h"

using KZ::ModelZooCloud;
namespace fs = std::filesystem;

namespace {

// Each test lays out models in the cache directory, waits for one clean-up pass through the
// returned future and then looks at which directories remain. A model's age is carried by the
// modification time of its lock file, not by its data files.
class CleanupTest : public kzzoo::ZooTest {
protected:
    // A cached model of the given size whose last use lies age_s seconds back.
    void addModel(const std::string& name, size_t bytes, int age_s) const
    {
        kzzoo::writeFile(cacheRoot() / name / "part1", std::string(bytes / 2, 'a'));
        // Half of the bytes lie in a subdirectory, so a size taken from the top level alone would
        // be too small. The subtraction keeps odd sizes exact: 401 becomes 200 + 201.
        kzzoo::writeFile(cacheRoot() / name / "sub" / "part2", std::string(bytes - bytes / 2, 'b'));
        const fs::path lock_file = cacheRoot() / (name + ".lock");
        kzzoo::writeFile(lock_file, "");
        // Must follow the write above, which would otherwise set the time back to the present.
        fs::last_write_time(lock_file, m_now - std::chrono::seconds(age_s));
    }
    bool cached(const std::string& name) const { return fs::exists(cacheRoot() / name); }
    std::unique_ptr<ModelZooCloud> zoo(uint64_t limit) const
    {
        return std::make_unique<ModelZooCloud>(false, 10.0, limit);
    }

    // Read once per test, so that models given the same age get exactly equal times.
    const fs::file_time_type m_now = fs::file_time_type::clock::now();
};

}  // namespace

TEST_F(CleanupTest, NothingGoesWhileTheCacheIsWithinItsLimit)
{
    auto cloud = zoo(1000);
    addModel("a", 400, 30);
    addModel("b", 400, 20);
    cloud->zooCleanup().get();
    EXPECT_TRUE(cached("a"));
    EXPECT_TRUE(cached("b"));
}

TEST_F(CleanupTest, TheOldestIdleModelsGoFirst)
{
    auto cloud = zoo(1000);
    addModel("middle", 400, 20);
    addModel("oldest", 400, 30);
    addModel("newest", 400, 10);
    // The pass starts at 1200 bytes; removing the oldest leaves 800, within 1000, so it stops
    // there. The models were added out of age order, so the order of creation cannot give the same
    // result.
    cloud->zooCleanup().get();
    EXPECT_FALSE(cached("oldest"));
    EXPECT_TRUE(cached("middle"));
    EXPECT_TRUE(cached("newest"));
    EXPECT_TRUE(fs::exists(cacheRoot() / "oldest.lock")) << "lock files stay";
}

TEST_F(CleanupTest, AModelInUseByAnotherProcessStaysAndNewerIdleOnesGoInstead)
{
    auto cloud = zoo(900);
    addModel("oldest", 400, 40);
    addModel("second", 400, 30);
    addModel("third", 400, 20);
    addModel("newest", 400, 10);
    const kzzoo::LockHolder other_process(cacheRoot() / "oldest.lock", false);
    cloud->zooCleanup().get();
    // The model in use still counts: 1600 bytes; two idle models must go to
    // get within 900.
    EXPECT_TRUE(cached("oldest"));
    // Removing this one leaves 1200 bytes, still above 900; removing the third leaves 800, so the
    // newest may stay.
    EXPECT_FALSE(cached("second"));
    EXPECT_FALSE(cached("third"));
    EXPECT_TRUE(cached("newest"));
}

TEST_F(CleanupTest, ModelsLastUsedAtTheSameInstantAreAllCounted)
{
    auto cloud = zoo(500);
    addModel("a", 400, 30);
    addModel("b", 400, 30);
    addModel("c", 400, 30);
    cloud->zooCleanup().get();
    // Which of the three survives is left open, since their times are equal. If models with equal
    // times were merged into one entry, the pass would see only 400 bytes and remove nothing.
    const int left = int(cached("a")) + int(cached("b")) + int(cached("c"));
    EXPECT_EQ(left, 1) << "1200 bytes over a limit of 500: two of the three go";
}

TEST_F(CleanupTest, ABusyCleanupLockStartsNoPass)
{
    auto cloud = zoo(100);
    addModel("a", 400, 30);
    KZ::file_shared_mutex running((cacheRoot() / "__cleanup.lock__").string());
    ASSERT_TRUE(running.do_lock(true, true));
    auto pass = cloud->zooCleanup();
    // A zero wait only polls: with the lock taken, the future has to be ready already.
    EXPECT_EQ(pass.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    pass.get();
    EXPECT_TRUE(cached("a"));
    running.do_unlock();
    // The same call now removes the model, which shows that the lock alone had kept it.
    cloud->zooCleanup().get();
    EXPECT_FALSE(cached("a"));
}

TEST_F(CleanupTest, LockFilesWithoutModelsAndModelsInUseHereAreLeftAlone)
{
    auto cloud = zoo(100);
    kzzoo::writeFile(cacheRoot() / "orphan.lock", "");
    addModel("held", 400, 30);
    // Lives until the end of the test, so the model is still locked during the pass although its
    // 400 bytes exceed the limit of 100.
    KZ::file_shared_mutex holder((cacheRoot() / "held.lock").string());
    ASSERT_TRUE(holder.do_lock(false, true));
    cloud->zooCleanup().get();
    EXPECT_TRUE(fs::exists(cacheRoot() / "orphan.lock"));
    EXPECT_TRUE(cached("held"));
}

TEST_F(CleanupTest, StagingLeftByADeadFetchGoesAfterADay)
{
    auto cloud = zoo(1000);
    const fs::path staging = KZ::cloudZooStagingDir(cacheRoot());
    kzzoo::writeFile(staging / "111" / "net" / "net.bin", "half a model");
    kzzoo::writeFile(staging / "222" / "net.zip", "a download in progress");
    // Set after the files are written, because creating an entry in a directory renews its time.
    // The other directory keeps its fresh time and so counts as a fetch in progress.
    fs::last_write_time(staging / "111", m_now - std::chrono::hours(25));
    cloud->zooCleanup().get();
    EXPECT_FALSE(fs::exists(staging / "111"));
    EXPECT_TRUE(fs::exists(staging / "222" / "net.zip"));
}
