#pragma once
// One instance per key for the whole process, made on demand and gone with its
// last user: what several users of the same settings must share (the task
// servers' memory budget, their idle-buffer allowance, their descriptors)
// without anything outliving the last of them. The registry holds weak
// references only, so an instance is never kept alive by it, and the next
// user after the last one went gets a fresh instance.
//
// Threads: any.

#include <map>
#include <memory>
#include <mutex>

namespace KZ {

template <typename Key, typename Value>
class ProcessShared {
public:
    // The live instance for key, else the one make() returns (kept for the
    // next users while any user holds it).
    template <typename Make>
    std::shared_ptr<Value> get(const Key& key, Make&& make)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_instances.begin(); it != m_instances.end();) {
            it = it->second.expired() ? m_instances.erase(it) : std::next(it);
        }
        auto& slot = m_instances[key];
        std::shared_ptr<Value> instance = slot.lock();
        if (!instance) {
            instance = make();
            slot = instance;
        }
        return instance;
    }

private:
    std::mutex m_mutex;
    std::map<Key, std::weak_ptr<Value>> m_instances;
};

}  // namespace KZ
