#include "runtime_plugins/include/kz_plugin_threads.h"

#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "Utilities/kz_fork_renewed.h"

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

// The registries of this plug-in. A forked child has none of its parent's
// threads: there they start empty, and the parent's are left as they were
// (a lock of theirs may be held, their reapers cannot be joined) and never
// destroyed. Made when the plug-in is loaded, before any of its threads runs
// (so that no fork finds one being made), and gone with the plug-in, whose
// unload also removes their renewal; they go after everything its statics
// made later, the runtime among them.
class ThreadRegistries {
public:
    MarkedThreads& marked() const { return *m_marked; }
    Reapers& reapers() const { return *m_reapers; }

private:
    // Replaced only in a forked child, before its code runs.
    ForkRenewed<MarkedThreads> m_marked;
    ForkRenewed<Reapers> m_reapers;
};

ThreadRegistries g_registries;

MarkedThreads& markedThreads()
{
    return g_registries.marked();
}

Reapers& reapers()
{
    return g_registries.reapers();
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
