#pragma once
// Threads that run a framework plug-in's code: the handler threads and the
// threads a vendor handler runs inferences or completions on. The runtime is
// never destroyed on one of them (its destruction joins them), so the last
// release made there hands the destruction to a reaper thread, which the
// plug-in joins before it is cleaned up or unloaded. A forked child starts
// with none of its parent's threads marked and none of its reapers to join.

#include <functional>

namespace KZ {

// Marks the calling thread as one of the plug-in's own while it lives. Every
// thread that may drop the last reference to the runtime (a completion thread
// of a vendor handler, say) holds one around that work. A registry of thread
// ids rather than a thread_local: a thread_local block of an unloaded plug-in
// would be left behind in every thread that touched it.
class PluginThreadScope {
public:
    PluginThreadScope();
    ~PluginThreadScope();
    PluginThreadScope(const PluginThreadScope&) = delete;
    PluginThreadScope& operator=(const PluginThreadScope&) = delete;
};

bool onPluginThread();

// Runs work now, or on a reaper thread when called on a plug-in thread.
void runOffPluginThreads(std::function<void()> work);

// Waits until every reaper thread started so far has ended.
void pluginReapersJoin();

}  // namespace KZ
