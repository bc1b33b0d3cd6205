#pragma once
// Fresh state for a forked child, made before the fork. A child's handler
// that puts fresh state in place of what the parent's other threads held may
// not allocate: they may have held the allocator's locks as well. So the
// parent's preparation makes the replacement and the child's handler only
// puts it in place. The owner registers, with pthread_atfork, handlers that
// call prepare(), parent() and child().
//
// Threads: any. Constant-initialised and trivially destroyed, so that a fork
// during the program's exit still finds it.

#include <mutex>
#include <new>
#include <type_traits>

namespace KZ {

template <typename T>
class ForkSpare {
public:
    constexpr ForkSpare() = default;

    // Holds the lock across the fork (two threads may fork at once) and
    // makes a spare if there is none.
    void prepare() noexcept
    {
        m_lock.lock();
        if (m_spare == nullptr) {
            m_spare = new (std::nothrow) T();
        }
    }

    // The spare waits for the next fork.
    void parent() noexcept { m_lock.unlock(); }

    // The spare, now the caller's; nullptr only when none could be made (then
    // the caller has nothing better than to allocate).
    T* child() noexcept
    {
        T* const spare = m_spare;
        m_spare = nullptr;
        m_lock.unlock();
        return spare;
    }

private:
    std::mutex m_lock;
    T* m_spare = nullptr;
};

static_assert(std::is_trivially_destructible<ForkSpare<int>>::value, "a fork during the exit finds the spare");

}  // namespace KZ
