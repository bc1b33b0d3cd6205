#include "Utilities/kz_lock_registry.h"

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "Utilities/kz_fork_guard.h"

namespace KZ {

namespace {

// The registry of a module that was lent none.
class OwnLockRegistry final : public LockRegistry {
public:
    std::string enter(dev_t device, ino_t inode, const std::string& path, uint64_t& ticket) override
    {
        const FileKey key{device, inode};
        const std::lock_guard<std::mutex> guard(m_lock);
        parentsEntriesForgetLocked();
        const auto found = m_files.find(key);
        if (found != m_files.end() && found->second.path != path) {
            return found->second.path;
        }
        // The ticket's number is used once, whatever fails after: a ticket
        // left behind by a failed entry never stands for another file.
        const uint64_t taken = ++m_last_ticket;
        const auto placed = m_tickets.emplace(taken, key).first;
        try {
            if (found != m_files.end()) {
                ++found->second.count;
            } else {
                m_files.emplace(key, Holder{path, 1});
            }
        } catch (...) {
            m_tickets.erase(placed);
            throw;
        }
        ticket = taken;
        return std::string();
    }

    void leave(uint64_t ticket) noexcept override
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        parentsEntriesForgetLocked();
        const auto entry = m_tickets.find(ticket);
        if (entry == m_tickets.end()) {
            return;
        }
        const auto file = m_files.find(entry->second);
        if (file != m_files.end() && --file->second.count == 0) {
            m_files.erase(file);
        }
        m_tickets.erase(entry);
    }

    void forkPrepare() { m_lock.lock(); }
    void forkParent() { m_lock.unlock(); }
    // Every lock descriptor is closed in the child: nothing stays entered.
    // Tickets go on counting, so that none of the parent's is given again.
    // The child's handler frees nothing (another thread of the parent may
    // have held the allocator's lock): the entries go at the first use.
    void forkChild()
    {
        m_forked = true;
        m_lock.unlock();
    }

private:
    void parentsEntriesForgetLocked()
    {
        if (m_forked) {
            m_files.clear();
            m_tickets.clear();
            m_forked = false;
        }
    }

    using FileKey = std::pair<dev_t, ino_t>;
    struct Holder {
        std::string path;
        size_t count;
    };

    std::mutex m_lock;
    std::map<FileKey, Holder> m_files;
    std::map<uint64_t, FileKey> m_tickets;
    uint64_t m_last_ticket = 0;
    bool m_forked = false;  // a forked child that still lists its parent's entries
};

std::atomic<LockRegistry*> g_lent{nullptr};
OwnLockRegistry* g_forking = nullptr;  // written by the forking thread only, between prepare and parent/child

OwnLockRegistry& ownRegistry()
{
    // Never destroyed: locks may close during static destruction (a trace
    // file, a runtime still held at exit). In static storage, so that a
    // plug-in's copy leaves nothing behind on the heap when it is unloaded.
    alignas(OwnLockRegistry) static unsigned char storage[sizeof(OwnLockRegistry)];
    static OwnLockRegistry* const registry = [] {
        // Its fork handlers are this module's, whichever module enters locks in it.
        forkGuardInstall();
        return new (storage) OwnLockRegistry;
    }();
    return *registry;
}

}  // namespace

LockRegistry& lockRegistry()
{
    LockRegistry* const lent = g_lent.load(std::memory_order_acquire);
    return lent != nullptr ? *lent : ownRegistry();
}

void detail::lockRegistryForkPrepare()
{
    // Made now if it never was (it is never destroyed), as the fork guard's
    // other participants are: one first made by another thread between this
    // lookup and the copy would reach the child with its lock taken.
    g_forking = &ownRegistry();
    if (g_forking != nullptr) {
        g_forking->forkPrepare();
    }
}

void detail::lockRegistryForkParent()
{
    if (g_forking != nullptr) {
        g_forking->forkParent();
    }
}

void detail::lockRegistryForkChild()
{
    if (g_forking != nullptr) {
        g_forking->forkChild();
    }
}

}  // namespace KZ

KZ::LockRegistry* manageLockRegistry(KZ::LockRegistry* registry)
{
    // A host lends its registry first thing: the module's fork handlers are
    // installed then, before any of its other fork handlers, so that they
    // take their locks last before a fork (a thread holding another of the
    // module's locks may be waiting for one of these).
    KZ::forkGuardInstall();
    KZ::LockRegistry* const previous = &KZ::lockRegistry();
    if (registry != nullptr) {
        KZ::LockRegistry* const own = &KZ::ownRegistry();
        KZ::g_lent.store(registry == own ? nullptr : registry, std::memory_order_release);
    }
    return previous;
}
