#pragma once
// One instance per key for the whole process, made on demand and gone with its
// last user: what several users of the same settings must share (the task
// servers' memory budget, their idle-buffer allowance, their descriptors)
// without anything outliving the last of them. The registry holds weak
// references only, so an instance is never kept alive by it, and the next
// user after the last one went gets a fresh instance.
//
// A forked child starts with an empty registry: the instances it inherited
// are held by its parent's servers and connections, whose threads it does
// not have, so their counts are not the child's, and the registry's lock may
// be held by one of those threads. They are left as they are.
//
// Threads: any.

#include <map>
#include <memory>
#include <mutex>

#include "Utilities/kz_fork_renewed.h"

namespace KZ {

template <typename Key, typename Value>
class ProcessShared {
public:
    // The live instance for key, else the one make() returns (kept for the
    // next users while any user holds it).
    template <typename Make>
    std::shared_ptr<Value> get(const Key& key, Make&& make)
    {
        Registry& registry = *m_registry;
        const std::lock_guard<std::mutex> lock(registry.mutex);
        auto& instances = registry.instances;
        for (auto it = instances.begin(); it != instances.end();) {
            it = it->second.expired() ? instances.erase(it) : std::next(it);
        }
        auto& slot = instances[key];
        std::shared_ptr<Value> instance = slot.lock();
        if (!instance) {
            instance = make();
            slot = instance;
        }
        return instance;
    }

private:
    struct Registry {
        std::mutex mutex;
        std::map<Key, std::weak_ptr<Value>> instances;
    };

    // The inherited registry is let go unread, never destroyed.
    ForkRenewed<Registry> m_registry;
};

}  // namespace KZ
