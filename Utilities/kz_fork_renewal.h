#pragma once
// Process-wide state that a forked child starts afresh. Only the forking
// thread goes on in a child: a lock that another of the parent's threads
// held stays held there for good, and what those threads counted or keep
// (probes under way, bytes and descriptors held by connections) belongs to
// threads the child does not have. Such state registers a renewal, which
// runs in every forked child before the child's own code, on the one thread
// there: it leaves the inherited state untouched (never destroyed: its locks
// may be held) and puts fresh state in its place. Another thread of the
// parent may have held the allocator's locks too, so a renewal neither
// allocates nor frees: its preparation, run in the parent as it forks, makes
// the fresh state beforehand (see ForkRenewed).
//
// Threads: any. A renewal runs only in a forked child, where it must not
// take a lock of the state it replaces. A preparation runs under the lock
// held across the fork: it must not take a lock that a thread may hold while
// it forks.

#include <functional>

namespace KZ {

class ForkRenewal {
public:
    // Registers renew for every later fork, until this object goes.
    explicit ForkRenewal(std::function<void()> renew);
    // As above, with prepare run in the parent before every later fork.
    ForkRenewal(std::function<void()> prepare, std::function<void()> renew);
    ~ForkRenewal();
    ForkRenewal(const ForkRenewal&) = delete;
    ForkRenewal& operator=(const ForkRenewal&) = delete;

    // The registry's fork handlers call this.
    void prepare() const
    {
        if (m_prepare) {
            m_prepare();
        }
    }
    void renew() const { m_renew(); }

private:
    friend class ForkRenewalList;

    const std::function<void()> m_prepare;
    const std::function<void()> m_renew;
    // The renewal registered just before this one. The list is linked through
    // the renewals themselves, so that registering allocates nothing: a
    // plug-in's own copy of the registry leaves nothing behind when the
    // plug-in is unloaded.
    ForkRenewal* m_next = nullptr;
};

}  // namespace KZ
