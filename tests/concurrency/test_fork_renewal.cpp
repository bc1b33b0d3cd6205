// Process-wide registries a forked child starts afresh: what the parent's
// users hold is not the child's, and a lock that a thread of the parent held
// at the fork (one making an instance, say) does not hold the child.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "Utilities/kz_fork_renewal.h"
#include "Utilities/kz_process_shared.h"
#include "Utilities/kz_shared_object.h"
#include "tests/concurrency/kz_process_helpers.h"

namespace {

constexpr int kChildWaitMs = 30000;

// What the child found: 0 a fresh instance, 1 its parent's.
const char* const kChildStatuses = "1: the child got its parent's instance; -2: it waited for good on the lock a "
                                   "thread of its parent held";

// A thread of the parent inside make, which holds the registry's lock until released.
class MakingThread {
public:
    template <typename Get>
    explicit MakingThread(Get get)
    {
        auto released = m_release.get_future().share();
        auto inside = m_making.get_future();
        m_thread = std::thread([this, get, released]() mutable {
            get([this, released] {
                m_making.set_value();
                released.wait();
            });
        });
        inside.wait();
    }
    ~MakingThread()
    {
        m_release.set_value();
        m_thread.join();
    }
    MakingThread(const MakingThread&) = delete;
    MakingThread& operator=(const MakingThread&) = delete;

private:
    std::promise<void> m_making;
    std::promise<void> m_release;
    std::thread m_thread;
};

class ForkRenewal : public ::testing::TestWithParam<bool> {
protected:
    bool makerRunning() const { return GetParam(); }
};

TEST_P(ForkRenewal, AForkedChildGetsAProcessSharedInstanceOfItsOwn)
{
    KZ::ProcessShared<int, std::string> registry;
    const auto parents = registry.get(1, [] { return std::make_shared<std::string>("parent"); });
    std::unique_ptr<MakingThread> maker;
    if (makerRunning()) {
        maker = std::make_unique<MakingThread>([&registry](auto inside) {
            registry.get(2, [&inside] {
                inside();
                return std::make_shared<std::string>("made");
            });
        });
    }
    kztest::ChildProcess child([&registry] {
        const auto own = registry.get(1, [] { return std::make_shared<std::string>("child"); });
        return *own == "child" ? 0 : 1;
    });
    EXPECT_EQ(child.waitFor(kChildWaitMs), 0) << kChildStatuses;
    maker.reset();
    EXPECT_EQ(registry.get(1, [] { return std::make_shared<std::string>("again"); }), parents)
        << "the parent's instance changed";
}

TEST_P(ForkRenewal, AForkedChildGetsASharedObjectOfItsOwn)
{
    KZ::SharedObject<std::string> holder;
    const auto parents = holder.get([] { return std::make_shared<std::string>("parent"); });
    std::unique_ptr<MakingThread> maker;
    std::shared_ptr<std::string> made;
    if (makerRunning()) {
        // Builds another while the parent's is usable no more.
        maker = std::make_unique<MakingThread>([&holder, &made](auto inside) {
            made = holder.get(
                [&inside] {
                    inside();
                    return std::make_shared<std::string>("made");
                },
                [](const std::string&) { return false; });
        });
    }
    kztest::ChildProcess child([&holder] {
        const auto own = holder.get([] { return std::make_shared<std::string>("child"); });
        return *own == "child" ? 0 : 1;
    });
    EXPECT_EQ(child.waitFor(kChildWaitMs), 0) << kChildStatuses;
    maker.reset();
    EXPECT_EQ(holder.get([] { return std::make_shared<std::string>("again"); }), made ? made : parents)
        << "the parent's object changed";
}

INSTANTIATE_TEST_SUITE_P(ParentThreads, ForkRenewal, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WhileAThreadMakesOne") : std::string("NoThreadInside");
                         });

// A step run inside a fork, after every other preparation of the fork has
// taken its locks: the handler is registered before any other, as this
// program starts, so it runs last. Set and cleared by the forking test only.
std::function<void()> g_inside_fork;

void insideForkRun()
{
    if (g_inside_fork) {
        g_inside_fork();
    }
}

__attribute__((constructor(101))) void insideForkInstall()
{
    ::pthread_atfork(&insideForkRun, nullptr, nullptr);
}

// A static object that registers a renewal as it is made must never wait for
// a fork: a child would inherit that object's making as under way, by a
// thread it does not have, and wait for it for good at its first use.
TEST(ForkRenewalDuringAFork, ARenewalMadeWhileAForkIsUnderWayIsMadeAtOnceAndRenewsTheNextChild)
{
    const KZ::ForkRenewal earlier([] {});  // the list takes part in every fork from now on
    std::atomic<bool> renewed{false};
    std::unique_ptr<KZ::ForkRenewal> renewal;
    std::promise<void> go;
    std::promise<void> made;
    std::promise<void> forked;
    std::thread maker([&] {
        go.get_future().wait();
        renewal = std::make_unique<KZ::ForkRenewal>([&renewed] { renewed.store(true); });
        made.set_value();
        // Alive across the fork: a thread that ended unjoined before it is
        // one the child's thread checker reports as leaked.
        forked.get_future().wait();
    });
    bool made_inside_fork = false;
    g_inside_fork = [&] {
        go.set_value();
        made_inside_fork = made.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    };
    kztest::ChildProcess during([] { return 0; });
    g_inside_fork = nullptr;
    forked.set_value();
    EXPECT_EQ(during.waitFor(kChildWaitMs), 0);
    maker.join();
    EXPECT_TRUE(made_inside_fork) << "the renewal waited for the fork to end";

    kztest::ChildProcess next([&renewed] { return renewed.load() ? 0 : 1; });
    EXPECT_EQ(next.waitFor(kChildWaitMs), 0) << "the renewal made during the fork did not run in the next child";
    EXPECT_FALSE(renewed.load()) << "a renewal ran in the parent";
}

}  // namespace
