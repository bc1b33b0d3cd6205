#include "runtime_plugins/include/kz_plugin_threads.h"

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace KZ {

namespace {

thread_local bool t_plugin_thread = false;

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

void pluginThreadMark()
{
    t_plugin_thread = true;
}

bool onPluginThread()
{
    return t_plugin_thread;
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
