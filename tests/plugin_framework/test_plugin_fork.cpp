// What a forked child gets of the plug-in support framework: thread
// registries of its own (none of its parent's threads is taken for a plug-in
// thread there, and none of its parent's reapers is joined).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime_plugins/include/kz_plugin_threads.h"
#include "tests/concurrency/kz_process_helpers.h"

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

}  // namespace
