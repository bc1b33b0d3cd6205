#pragma once
// The one runtime of a framework plug-in. The entry points reach it through
// asyncRuntimeInstanceImpl<R>: created on first use (under a lock, so two
// first calls cannot make two runtimes), released by cleanupPlugin. Agents
// share ownership, so the runtime ends when the last of the singleton and
// the agents lets go; its destruction never runs on one of its own threads.

#include <memory>
#include <mutex>

#include "runtime_plugins/include/kz_plugin_threads.h"

namespace KZ {

// With release false: the runtime, made when there is none (a constructor
// that throws leaves none, and the exception goes to the caller). With
// release true: drops the singleton's reference and returns an empty pointer.
template <typename R>
std::shared_ptr<R> asyncRuntimeInstanceImpl(bool release)
{
    static std::mutex creation;
    static std::shared_ptr<R> instance;

    std::shared_ptr<R> dropped;  // let go after the lock, never under it
    std::lock_guard<std::mutex> guard(creation);
    if (release) {
        dropped.swap(instance);
        return nullptr;
    }
    if (!instance) {
        instance = std::shared_ptr<R>(new R(), [](R* runtime) { runOffPluginThreads([runtime] { delete runtime; }); });
    }
    return instance;
}

}  // namespace KZ
