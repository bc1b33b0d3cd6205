#include "tests/utilities/allocation_peak.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {

// Per thread, so that other threads of the test program allocate as usual.
// Plain values: no initialisation runs inside operator new.
thread_local bool t_watching = false;
thread_local int64_t t_held = 0;
thread_local int64_t t_peak = 0;

// A block's size as the allocator holds it: its usable bytes and a header
// (16 bytes for a block mapped on its own, 8 otherwise; the difference is
// within the rounding the count allows).
int64_t blockBytes(void* memory)
{
    return static_cast<int64_t>(malloc_usable_size(memory)) + 8;
}

void* allocate(size_t bytes)
{
    void* memory = std::malloc(bytes != 0 ? bytes : 1);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    if (t_watching) {
        t_held += blockBytes(memory);
        t_peak = t_held > t_peak ? t_held : t_peak;
    }
    return memory;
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
    if (memory != nullptr && t_watching) {
        t_held -= blockBytes(memory);
    }
    std::free(memory);
}

}  // namespace

namespace kztest {

AllocationPeak::AllocationPeak()
{
    t_held = 0;
    t_peak = 0;
    t_watching = true;
}

AllocationPeak::~AllocationPeak()
{
    t_watching = false;
}

uint64_t AllocationPeak::peak() const
{
    return static_cast<uint64_t>(t_peak);
}

}  // namespace kztest

#include "tests/support/kz_replaced_allocation.inc"
