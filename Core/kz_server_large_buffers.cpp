#include "Core/kz_server_large_buffers.h"

#include <malloc.h>

#include <mutex>

namespace KZ {

void largeBuffersReturnedToSystem()
{
    // 1 MiB: a block of that size is mapped and unmapped for about the cost
    // of touching its pages once, which a frame's bytes are anyway.
    constexpr int kMappedFrom = 1 << 20;
    static std::once_flag fixed;
    std::call_once(fixed, [] { ::mallopt(M_MMAP_THRESHOLD, kMappedFrom); });
}

}  // namespace KZ
