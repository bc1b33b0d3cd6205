// A server's memory budget bounds resident memory only if a large frame's
// memory goes back to the system once the frame has gone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "Core/kz_server_large_buffers.h"

namespace {

constexpr size_t kFrame = 16 << 20;

long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(ServerLargeBuffers, AFreedFrameOfSeveralMiBLeavesNothingResident)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by design";
#endif
    KZ::largeBuffersReturnedToSystem();
    const long before = residentBytes();
    // Each frame on a thread of its own, as a connection's: the first block
    // freed is the one after which the allocator would keep blocks of its
    // size in a thread's heap; the later ones would stay resident there.
    for (int frame = 0; frame < 4; ++frame) {
        std::thread([frame] {
            void* const bytes = std::malloc(kFrame);
            ASSERT_NE(bytes, nullptr);
            // Every page written, through a volatile pointer so that the
            // compiler cannot drop the block: resident while held.
            volatile char* const pages = static_cast<char*>(bytes);
            for (size_t offset = 0; offset < kFrame; offset += 4096) {
                pages[offset] = static_cast<char>(frame + 1);
            }
            std::free(bytes);
        }).join();
    }
    EXPECT_LT(residentBytes() - before, static_cast<long>(kFrame / 4))
        << "a freed frame of " << kFrame << " bytes stayed resident";
}

}  // namespace
