#pragma once
// Refuses large allocations on the calling thread while a cap lives: a
// decoder that sizes an allocation by a count the document sets (rather than
// by what the frame holds) then fails at once with std::bad_alloc, instead of
// taking gigabytes of the test machine. Every operator new of this test
// program goes through it; without a cap it is plain malloc.

#include <cstddef>

namespace kztest {

class AllocationCap {
public:
    explicit AllocationCap(size_t largest_bytes);
    ~AllocationCap();
    AllocationCap(const AllocationCap&) = delete;
    AllocationCap& operator=(const AllocationCap&) = delete;

    // The largest request refused so far under this cap (0: none).
    size_t largestRefused() const;

private:
    size_t m_previous;
};

}  // namespace kztest
