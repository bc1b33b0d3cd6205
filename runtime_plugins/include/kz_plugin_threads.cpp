#include "runtime_plugins/include/kz_plugin_threads.h"

#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace KZ {

namespace {

// Threads inside a PluginThreadScope (a thread may nest scopes).
class MarkedThreads {
public:
    void add()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_ids.insert(std::this_thread::get_id());
    }
    void remove()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_ids.find(std::this_thread::get_id());
        if (found != m_ids.end()) {
            m_ids.erase(found);
        }
    }
    bool contains()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_ids.count(std::this_thread::get_id()) != 0;
    }

private:
    std::mutex m_lock;
    std::multiset<std::thread::id> m_ids;
};

MarkedThreads& markedThreads()
{
    static MarkedThreads instance;
    return instance;
}

// The reaper threads of this plug-in. Joined by pluginReapersJoin and, at the
// latest, when the plug-in's static objects are destroyed (unload or exit),
// so none outlives the code it runs.
class Reapers {
public:
    ~Reapers() { joinAll(); }

    void start(std::function<void()> work)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_threads.emplace_back([work = std::move(work)] { work(); });
    }

    void joinAll()
    {
        for (;;) {
            std::vector<std::thread> started;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_threads.empty()) {
                    return;
                }
                started.swap(m_threads);
            }
            for (std::thread& thread : started) {
                if (thread.get_id() == std::this_thread::get_id()) {
                    thread.detach();  // a reaper never joins itself
                } else {
                    thread.join();
                }
            }
        }
    }

private:
    std::mutex m_lock;
    std::vector<std::thread> m_threads;
};

Reapers& reapers()
{
    static Reapers instance;
    return instance;
}

}  // namespace

PluginThreadScope::PluginThreadScope()
{
    markedThreads().add();
}

PluginThreadScope::~PluginThreadScope()
{
    markedThreads().remove();
}

bool onPluginThread()
{
    return markedThreads().contains();
}

void runOffPluginThreads(std::function<void()> work)
{
    if (!onPluginThread()) {
        work();
        return;
    }
    reapers().start(std::move(work));
}

void pluginReapersJoin()
{
    reapers().joinAll();
}

}  // namespace KZ
