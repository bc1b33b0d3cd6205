/*
 * Lets a test stop one thread inside an allocation. Arming stores the pause and a countdown in
 * that thread's own variables; allocate counts down, then calls hold, which reports the thread as
 * held and waits on the condition variable until release is called from another thread. Both flags
 * change under the mutex and are never reset, so one object serves for one stop.
 */
#include "tests/zoo/allocation_pause.h"

#include <cstdlib>
#include <new>

namespace {

// Per thread, so that other threads allocate as usual. Plain values: no
// initialisation runs inside operator new.
thread_local kztest::AllocationPause* t_pause = nullptr;
thread_local size_t t_skipped = 0;

void* allocate(size_t bytes)
{
    if (t_pause != nullptr) {
        if (t_skipped == 0) {
            // Disarmed first: nothing the wait does comes back here.
            kztest::AllocationPause* const pause = t_pause;
            t_pause = nullptr;
            pause->hold();
        } else {
            --t_skipped;
        }
    }
    // malloc may return null for zero bytes, which would be taken here for exhausted memory.
    if (void* memory = std::malloc(bytes != 0 ? bytes : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}

void* allocateNoThrow(size_t bytes) noexcept
{
    try {
        return allocate(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void release(void* memory) noexcept
{
    std::free(memory);
}

}  // namespace

namespace kztest {

AllocationPause::~AllocationPause()
{
    release();
}

void AllocationPause::armOnThisThread(size_t skipped)
{
    // With skipped = 2, two allocations pass and the third is held.
    t_skipped = skipped;
    t_pause = this;
}

void AllocationPause::disarmThisThread()
{
    t_pause = nullptr;
}

bool AllocationPause::heldWithin(std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_held; });
}

bool AllocationPause::held()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

void AllocationPause::release()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Stays set, so a hold that begins after release returns at once.
        m_released = true;
    }
    m_changed.notify_all();
}

void AllocationPause::hold()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_held = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_released; });
}

}  // namespace kztest

#include "tests/support/kz_replaced_allocation.inc"
