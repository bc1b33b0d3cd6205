// The process-wide holder that builds a fresh object once the last user let go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Utilities/kz_shared_object.h"

namespace {

struct Counted {
    static std::atomic<int> built;
    static std::atomic<int> destroyed;
    Counted()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widens the window for racing builders
        ++built;
    }
    ~Counted() { ++destroyed; }
};
std::atomic<int> Counted::built{0};
std::atomic<int> Counted::destroyed{0};

class SharedObjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Counted::built = 0;
        Counted::destroyed = 0;
    }
};

TEST_F(SharedObjectTest, ConcurrentFirstCallersShareOneObject)
{
    KZ::SharedObject<Counted> holder;
    std::vector<std::shared_ptr<Counted>> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = holder.get(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(Counted::built.load(), 1);
    for (const auto& object : seen) {
        EXPECT_EQ(object, seen.front());
    }
}

TEST_F(SharedObjectTest, BuildsAFreshObjectAfterTheLastHolderLetGo)
{
    KZ::SharedObject<Counted> holder;
    auto first = holder.get();
    auto again = holder.get();
    EXPECT_EQ(first, again);
    again.reset();
    first.reset();
    EXPECT_EQ(Counted::destroyed.load(), 1);

    auto second = holder.get();
    EXPECT_EQ(Counted::built.load(), 2);
    EXPECT_NE(second, nullptr);
}

TEST_F(SharedObjectTest, FailedBuildLeavesTheHolderEmpty)
{
    KZ::SharedObject<Counted> holder;
    EXPECT_THROW(holder.get([]() -> std::shared_ptr<Counted> { throw std::runtime_error("construction failed"); }),
                 std::runtime_error);
    auto object = holder.get();
    EXPECT_EQ(Counted::built.load(), 1);
    EXPECT_EQ(holder.get(), object);
}

TEST_F(SharedObjectTest, AnObjectTheCallerCannotUseIsReplacedAndLeftToItsHolders)
{
    KZ::SharedObject<Counted> holder;
    const auto make = [] { return std::make_shared<Counted>(); };
    const auto inherited = holder.get(make);
    const Counted* refused = inherited.get();  // as a forked child refuses its parent's object
    const auto usable = [&refused](const Counted& object) { return &object != refused; };
    const auto fresh = holder.get(make, usable);
    EXPECT_NE(fresh, inherited);
    EXPECT_EQ(holder.get(make, usable), fresh) << "the fresh object is the one remembered";
    EXPECT_EQ(Counted::built.load(), 2);
    EXPECT_EQ(Counted::destroyed.load(), 0) << "the refused object stays with its holders";
}

TEST_F(SharedObjectTest, HolderNeverDestroysTheObject)
{
    std::shared_ptr<Counted> kept;
    {
        KZ::SharedObject<Counted> holder;
        kept = holder.get();
    }
    EXPECT_EQ(Counted::destroyed.load(), 0);
    kept.reset();
    EXPECT_EQ(Counted::destroyed.load(), 1);
}

}  // namespace
