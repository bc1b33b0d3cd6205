#pragma once
// A T that a forked child has afresh, made with T's default constructor.
// The parent makes the child's T as it forks (once: it is kept for the next
// fork until one uses it), so the child's renewal only puts it in place: no
// allocation there, where another thread of the parent may have held the
// allocator's locks. The T the child inherited is let go unread, never
// destroyed: its locks may be held by threads the child does not have.
// Without a fork this is a plain owning pointer.
//
// Threads: any, as T allows. T's default constructor runs in the fork's
// preparation too, so it must not take a lock a forking thread may hold.

#include <memory>
#include <new>
#include <utility>

#include "Utilities/kz_fork_renewal.h"

namespace KZ {

template <typename T>
class ForkRenewed {
public:
    ForkRenewed() = default;
    ForkRenewed(const ForkRenewed&) = delete;
    ForkRenewed& operator=(const ForkRenewed&) = delete;

    T& operator*() const { return *m_current; }
    T* operator->() const { return m_current.get(); }

private:
    void prepare()
    {
        try {
            if (!m_spare) {
                m_spare.reset(new (std::nothrow) T());
            }
        } catch (...) {
            // No spare: the child makes its own.
        }
    }

    void renew()
    {
        static_cast<void>(m_current.release());
        // Without a spare (none could be made, or this holder came while a
        // fork was under way) nothing is better than to allocate.
        m_current = m_spare ? std::move(m_spare) : std::make_unique<T>();
    }

    std::unique_ptr<T> m_current = std::make_unique<T>();
    // Touched only under the fork lock and in the child.
    std::unique_ptr<T> m_spare;
    // Last: it goes first, so no fork prepares or renews what is being destroyed.
    const ForkRenewal m_renewal{[this] { prepare(); }, [this] { renew(); }};
};

}  // namespace KZ
