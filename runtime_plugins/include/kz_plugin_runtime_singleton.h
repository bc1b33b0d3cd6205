#pragma once
// The one runtime of a framework plug-in. The entry points reach it through
// asyncRuntimeInstanceImpl<R>: created on first use (under a lock, so two
// first calls cannot make two runtimes), released by cleanupPlugin. Agents
// share ownership, so the runtime ends when the last of the singleton and
// the agents lets go; its destruction never runs on one of its own threads.
//
// A child forked from a process whose runtime exists inherits the runtime
// but none of its threads: the child leaves it alone (destroying it would
// wait for those threads) and makes a runtime of its own on first use.

#include <pthread.h>

#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "runtime_plugins/include/kz_plugin_threads.h"

namespace KZ {

namespace detail {

// The plug-in's thread registries are made when it is loaded, before the
// slot, so they are destroyed after it: a runtime still held when the
// plug-in's statics go (at exit) ends while its threads can still leave them.
template <typename R>
struct AsyncRuntimeSlot {
    std::mutex creation;
    std::shared_ptr<R> instance;
};

template <typename R>
AsyncRuntimeSlot<R>& asyncRuntimeSlot()
{
    static AsyncRuntimeSlot<R> slot;
    return slot;
}

// Fork handlers. The creation lock is held across the fork, so the child
// never inherits it held by a thread it does not have.
template <typename R>
void asyncRuntimeForkPrepare()
{
    asyncRuntimeSlot<R>().creation.lock();
}

template <typename R>
void asyncRuntimeForkParent()
{
    asyncRuntimeSlot<R>().creation.unlock();
}

template <typename R>
void asyncRuntimeForkChild()
{
    AsyncRuntimeSlot<R>& slot = asyncRuntimeSlot<R>();
    // Never destroyed in the child: the parent's reference is left where it
    // is and an empty one made over it, which allocates nothing.
    new (&slot.instance) std::shared_ptr<R>();
    slot.creation.unlock();
}

}  // namespace detail

// With release false: the runtime, made when there is none (a constructor
// that throws leaves none, and the exception goes to the caller). With
// release true: drops the singleton's reference and returns an empty pointer.
template <typename R>
std::shared_ptr<R> asyncRuntimeInstanceImpl(bool release)
{
    // Registered with the plug-in: unloading it removes the handlers.
    static const int fork_handlers = ::pthread_atfork(&detail::asyncRuntimeForkPrepare<R>,
                                                      &detail::asyncRuntimeForkParent<R>,
                                                      &detail::asyncRuntimeForkChild<R>);
    static_cast<void>(fork_handlers);
    detail::AsyncRuntimeSlot<R>& slot = detail::asyncRuntimeSlot<R>();

    std::shared_ptr<R> dropped;  // let go after the lock, never under it
    std::lock_guard<std::mutex> guard(slot.creation);
    if (release) {
        dropped.swap(slot.instance);
        return nullptr;
    }
    if (!slot.instance) {
        slot.instance =
            std::shared_ptr<R>(new R(), [](R* runtime) { runOffPluginThreads([runtime] { delete runtime; }); });
    }
    return slot.instance;
}

}  // namespace KZ
