// What a forked child gets of the plug-in support framework: thread
// registries of its own (none of its parent's threads is taken for a plug-in
// thread there, and none of its parent's reapers is joined), and the vendor
// library only when its parent never left state in it and no thread of the
// parent was inside it at the fork; otherwise every use is refused with a
// text that says why and how to start such a child.
//
// Each vendor-library case runs in a process forked for it (the scenario), so
// that what one case records is never seen by another: no test of this
// program uses the library record in the test process itself.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime_plugins/include/kz_plugin_process_lock.h"
#include "runtime_plugins/include/kz_plugin_threads.h"
#include "runtime_plugins/include/kz_vendor_library_use.h"
#include "tests/concurrency/kz_process_helpers.h"
#include "tests/plugin_framework/framework_test_support.h"

namespace {

constexpr int kChildWaitMs = 60000;

// A thread of the parent that waits until released, inside a PluginThreadScope.
class MarkedThread {
public:
    explicit MarkedThread(std::function<void()> inside = [] {})
    {
        auto released = m_release.get_future().share();
        auto started = m_started.get_future();
        m_thread = std::thread([this, inside, released] {
            const KZ::PluginThreadScope own_thread;
            inside();
            m_started.set_value();
            released.wait();
        });
        started.wait();
    }
    ~MarkedThread()
    {
        m_release.set_value();
        m_thread.join();
    }
    MarkedThread(const MarkedThread&) = delete;
    MarkedThread& operator=(const MarkedThread&) = delete;

private:
    std::promise<void> m_started;
    std::promise<void> m_release;
    std::thread m_thread;
};

// Threads newly started in a child, all alive until the object goes, so that
// they take every thread stack (and with it the thread id) that the parent's
// threads left behind.
class NewThreads {
public:
    explicit NewThreads(int count)
    {
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back([this] {
                m_marked = m_marked || KZ::onPluginThread();
                ++m_started;
                while (!m_release.load()) {
                    std::this_thread::yield();
                }
            });
        }
        while (m_started.load() < count) {
            std::this_thread::yield();
        }
    }
    ~NewThreads()
    {
        m_release = true;
        for (std::thread& thread : m_threads) {
            thread.join();
        }
    }
    NewThreads(const NewThreads&) = delete;
    NewThreads& operator=(const NewThreads&) = delete;

    // Whether one of them was taken for a plug-in thread.
    bool anyMarked() const { return m_marked.load(); }

private:
    std::atomic<bool> m_marked{false};
    std::atomic<int> m_started{0};
    std::atomic<bool> m_release{false};
    std::vector<std::thread> m_threads;
};

const char* const kRegistryStatuses =
    "-2: the child waited for good (joining a thread of its own in place of its parent's reaper); 1: a new thread of the child was taken for a "
    "plug-in thread; 2: the child's own plug-in thread was not marked; 3: the child's reaper did not run its work "
    "off that thread";

TEST(PluginThreadsInAForkedChild, AreTheChildsOwnAndNeverJoinItsParentsReapers)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer refuses new threads in a child forked from a threaded process";
#endif
    std::promise<void> reaper_release;
    std::shared_future<void> reaper_released = reaper_release.get_future().share();
    std::promise<void> reaper_started;
    std::future<void> reaper_running = reaper_started.get_future();
    std::vector<std::unique_ptr<MarkedThread>> marked;
    // A reaper of the parent, started from a plug-in thread, busy until released.
    marked.push_back(std::make_unique<MarkedThread>([&] {
        KZ::runOffPluginThreads([&reaper_started, reaper_released] {
            reaper_started.set_value();
            reaper_released.wait();
        });
    }));
    for (int i = 0; i < 3; ++i) {
        marked.push_back(std::make_unique<MarkedThread>());
    }
    reaper_running.wait();

    kztest::ChildProcess child([] {
        {
            const NewThreads others(16);
            // Joins none of them, whichever took the stack of the parent's reaper.
            KZ::pluginReapersJoin();
            if (KZ::onPluginThread() || others.anyMarked()) {
                return 1;
            }
        }
        std::thread::id worked_on;
        std::thread plugin_thread([&worked_on] {
            const KZ::PluginThreadScope own_thread;
            if (!KZ::onPluginThread()) {
                return;
            }
            KZ::runOffPluginThreads([&worked_on] { worked_on = std::this_thread::get_id(); });
        });
        const std::thread::id plugin_id = plugin_thread.get_id();
        plugin_thread.join();
        KZ::pluginReapersJoin();
        if (worked_on == std::thread::id()) {
            return 2;
        }
        return worked_on == plugin_id ? 3 : 0;
    });
    EXPECT_EQ(child.waitFor(kChildWaitMs), 0) << kRegistryStatuses;

    // The parent's registries are as they were.
    EXPECT_FALSE(KZ::onPluginThread());
    reaper_release.set_value();
    KZ::pluginReapersJoin();
    marked.clear();
}

// One case of the vendor library: what the scenario process does before it
// forks (holding some of it across the fork), and what the child finds.
struct VendorCase {
    const char* name;
    // Set up in the scenario process; what it returns is kept until after the fork.
    std::function<std::shared_ptr<void>()> before;
    bool refused;
    const char* why;  // a part of the refusal's text
};

// The child's answer: 0 as expected, else what went wrong.
int childFinds(const VendorCase& expected)
{
    const std::string refusal = KZ::vendorLibraryRefusal();
    if (refusal.empty() == expected.refused) {
        return 1;
    }
    std::string raised;
    try {
        const KZ::VendorLibraryQuery query;
    } catch (const std::exception& error) {
        raised = error.what();
    }
    if (raised.empty() == expected.refused) {
        return 2;
    }
    try {
        KZ::vendorLibraryStateUse();
    } catch (const std::exception& error) {
        raised = error.what();
    }
    if (!expected.refused) {
        return 0;
    }
    const bool says_all = raised.find(refusal) != std::string::npos &&
                          refusal.find("Inference runtime test_plugin_fork cannot be used in this process") == 0 &&
                          refusal.find(expected.why) != std::string::npos &&
                          refusal.find("before its parent uses this runtime") != std::string::npos &&
                          refusal.find("\"spawn\"") != std::string::npos &&
                          refusal.find("\"forkserver\"") != std::string::npos;
    return says_all ? 0 : 3;
}

// A thread inside a query of the library until the holder goes.
std::shared_ptr<void> queryUnderWay()
{
    struct Holder {
        std::promise<void> inside;
        std::promise<void> release;
        std::thread thread;
        ~Holder()
        {
            release.set_value();
            thread.join();
        }
    };
    auto holder = std::make_shared<Holder>();
    std::future<void> entered = holder->inside.get_future();
    std::shared_future<void> released = holder->release.get_future().share();
    holder->thread = std::thread([inside = &holder->inside, released] {
        const KZ::VendorLibraryQuery query;
        inside->set_value();
        released.wait();
    });
    entered.wait();
    return holder;
}

const char* const used_by_parent = "it was forked from a process that had already used the runtime's vendor "
                                   "library (a model loaded or a frame run)";
const char* const inside_at_fork = "it was forked while another thread of its parent was inside the runtime's "
                                   "vendor library";

const VendorCase vendor_cases[] = {
    {"NothingUsed", [] { return std::shared_ptr<void>(); }, false, ""},
    {"AQueryThatEnded",
     [] {
         { const KZ::VendorLibraryQuery query; }
         return std::shared_ptr<void>();
     },
     false, ""},
    {"AQueryUnderWay", queryUnderWay, true, inside_at_fork},
    {"StateLeftInTheLibrary",
     [] {
         KZ::vendorLibraryStateUse();
         return std::shared_ptr<void>();
     },
     true, used_by_parent},
};

class VendorLibraryInAForkedChild : public ::testing::TestWithParam<VendorCase> {};

TEST_P(VendorLibraryInAForkedChild, IsRefusedOnlyWhereItsParentsUseMayHaveLeftItUnsound)
{
    const VendorCase& expected = GetParam();
    kztest::ChildProcess scenario([&expected] {
        if (!KZ::vendorLibraryRefusal().empty()) {
            return 10;  // this program used the record itself: the case means nothing here
        }
        std::shared_ptr<void> held = expected.before();
        kztest::ChildProcess child([&expected] {
            const int found = childFinds(expected);
            if (found != 0 || !expected.refused) {
                return found;
            }
            // A child of a refusing child refuses too.
            kztest::ChildProcess grandchild([&expected] { return childFinds(expected); });
            return grandchild.waitFor(kChildWaitMs) == 0 ? 0 : 4;
        });
        const int child_status = child.waitFor(kChildWaitMs);
        held.reset();
        // The scenario process itself goes on using the library.
        if (!KZ::vendorLibraryRefusal().empty()) {
            return 11;
        }
        KZ::vendorLibraryStateUse();
        return child_status;
    });
    EXPECT_EQ(scenario.waitFor(kChildWaitMs), 0)
        << "1: refused or not against expectation; 2: a query disagreed; 3: the text lacks why or how; 4: a child "
           "of the refusing child did not refuse; 11: the parent was refused; -2: a wait for good";
}

INSTANTIATE_TEST_SUITE_P(Cases, VendorLibraryInAForkedChild, ::testing::ValuesIn(vendor_cases),
                         [](const ::testing::TestParamInfo<VendorCase>& info) {
                             return std::string(info.param.name);
                         });

// A framework runtime in a refusing child: its handlers fail every task with
// the refusal's text and never hand one to the vendor handler.
TEST(VendorLibraryInAForkedChild, EveryTaskOfAFrameworkRuntimeFailsWithTheRefusal)
{
    kztest::ChildProcess scenario([] {
        KZ::vendorLibraryStateUse();  // the parent ran a frame
        kztest::ChildProcess child([] {
            auto log = std::make_shared<kzftest::HandlerLog>();
            const auto runtime = std::make_shared<kzftest::TestRuntime>(
                KZ::AsyncRuntimeBase::RuntimeDeviceTypeVector{kzftest::deviceType("D1", 2)}, log, true);
            kzftest::CompletionProbe probe;
            for (int frame = 0; frame < 3; ++frame) {
                runtime->forwardAsync(kzftest::task("D1", 3, "model", frame, 0, 8, probe.completion()));
            }
            if (!probe.waitFor(3)) {
                return 1;
            }
            const std::string refusal = KZ::vendorLibraryRefusal();
            for (const kzftest::CompletionProbe::Done& done : probe.done()) {
                if (refusal.empty() || done.error.find(refusal) == std::string::npos || done.outputs != 0) {
                    return 2;
                }
            }
            if (!log->order().empty()) {
                return 3;
            }
            // The runtime admits one process, yet the child, which never uses
            // the library, keeps it from nobody.
            try {
                const KZ::PluginProcessLock taken("test_plugin_fork");
            } catch (const std::exception&) {
                return 4;
            }
            return 0;
        });
        return child.waitFor(kChildWaitMs);
    });
    EXPECT_EQ(scenario.waitFor(kChildWaitMs), 0)
        << "1: a task never completed; 2: a task did not fail with the refusal; 3: the vendor handler got a task; "
           "4: the child took the one-process lock";
}

}  // namespace
