#pragma once
// Follows what the calling thread holds of the heap while a watch lives:
// every operator new of this test program goes through it, counting each
// block at what glibc's allocator gives it (its usable size and header), so
// that the peak of a parse can be set against what was counted for it.
// Without a watch it is plain malloc.

#include <cstdint>

namespace kztest {

class AllocationPeak {
public:
    AllocationPeak();
    ~AllocationPeak();
    AllocationPeak(const AllocationPeak&) = delete;
    AllocationPeak& operator=(const AllocationPeak&) = delete;

    // The most this thread held at once since the watch began, beyond what
    // it held then.
    uint64_t peak() const;
};

}  // namespace kztest
