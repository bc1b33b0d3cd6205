#include "tests/postprocess/allocation_cap.h"

#include <cstdlib>
#include <new>

namespace {

// Per thread, so that other threads of the test program allocate as usual.
// Plain values: no initialisation runs inside operator new.
thread_local size_t t_cap = 0;  // 0: no cap
thread_local size_t t_largest_refused = 0;

void* allocate(size_t bytes)
{
    if (t_cap != 0 && bytes > t_cap) {
        t_largest_refused = bytes > t_largest_refused ? bytes : t_largest_refused;
        throw std::bad_alloc();
    }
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

AllocationCap::AllocationCap(size_t largest_bytes) : m_previous(t_cap)
{
    t_cap = largest_bytes;
    t_largest_refused = 0;
}

AllocationCap::~AllocationCap()
{
    t_cap = m_previous;
}

size_t AllocationCap::largestRefused() const
{
    return t_largest_refused;
}

}  // namespace kztest

#include "tests/support/kz_replaced_allocation.inc"
