// A server's memory budget bounds resident memory only if a large frame's
// memory goes back to the system once the frame has gone, and a stream's
// frames reuse what earlier frames of it used instead of touching fresh
// pages: the frame buffers and the pool each connection keeps of them.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "Core/kz_frame_buffer_pool.h"
#include "server/kz_frame_buffer.h"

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

long threadMinorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Writes every page of the buffer's size from the one at from on.
void pagesWrite(KZ::FrameBuffer& buffer, char value, size_t from = 0)
{
    for (size_t offset = from; offset < buffer.size(); offset += 4096) {
        buffer.data()[offset] = static_cast<unsigned char>(value);
    }
}

TEST(ServerLargeBuffers, AFreedFrameBufferOfSeveralMiBLeavesNothingResident)
{
    const long before = residentBytes();
    // Each frame on a thread of its own, as a connection's: freed blocks of
    // the C library allocator of this size could stay in a thread's heap.
    for (int frame = 0; frame < 4; ++frame) {
        std::thread([frame] {
            KZ::FrameBuffer buffer;
            buffer.resize(kFrame);
            pagesWrite(buffer, static_cast<char>(frame + 1));
        }).join();
    }
    EXPECT_LT(residentBytes() - before, static_cast<long>(kFrame / 4))
        << "a freed frame of " << kFrame << " bytes stayed resident";
}

TEST(ServerLargeBuffers, ABufferKeepsItsBytesAsItGrowsAndGivesBackWhatItShrinksBy)
{
    KZ::FrameBuffer buffer;
    const std::string head = "header bytes";
    buffer.append(head.data(), head.size());
    EXPECT_FALSE(buffer.mapped());
    buffer.resize(3 * KZ::FrameBuffer::kMappedFrom);  // into a mapping of its own
    ASSERT_TRUE(buffer.mapped());
    std::memset(buffer.data() + head.size(), 'x', buffer.size() - head.size());
    buffer.resize(kFrame);  // grows the mapping without copying
    pagesWrite(buffer, 'y', 3 * KZ::FrameBuffer::kMappedFrom);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), head.size()), head);
    EXPECT_EQ(buffer.data()[head.size()], 'x');

    const long resident = residentBytes();
    buffer.resize(KZ::FrameBuffer::kMappedFrom);
    buffer.shrinkTo(KZ::FrameBuffer::kMappedFrom);
    EXPECT_EQ(buffer.capacity(), KZ::FrameBuffer::kMappedFrom);
    EXPECT_GT(resident - residentBytes(), static_cast<long>(kFrame / 2)) << "the shrunk pages stayed resident";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), head.size()), head);
}

TEST(ServerLargeBuffers, AStreamsNextFrameReusesTheMemoryOfItsLastWithoutPageFaults)
{
    const auto spares = std::make_shared<KZ::FrameBufferSpares>(4 * kFrame);
    const auto pool = KZ::FrameBufferPool::create(spares, 2);
    {
        KZ::FrameBuffer first = pool->take(kFrame);
        EXPECT_EQ(first.capacity(), 0u) << "a pool starts without spares";
        first.resize(kFrame);
        pagesWrite(first, 'a');
        // Lent to a tensor and back when the tensor lets go.
        const std::shared_ptr<KZ::FrameBuffer> lent = pool->lend(std::move(first));
    }
    EXPECT_EQ(spares->held(), kFrame);

    const long faults = threadMinorFaults();
    KZ::FrameBuffer next = pool->take(kFrame - 4096);
    next.resize(kFrame - 4096);
    pagesWrite(next, 'b');
    EXPECT_LT(threadMinorFaults() - faults, 16) << "the next frame touched fresh pages";
    EXPECT_EQ(spares->held(), 0u) << "a spare in use is no spare";
    EXPECT_LE(next.capacity(), kFrame - 4096) << "the spare kept memory the frame does not need";
    pool->giveBack(std::move(next));
    EXPECT_EQ(pool->spareBytes(), kFrame - 4096);

    // Small frames take no spare: they cost no page faults worth saving.
    EXPECT_EQ(pool->take(100).capacity(), 0u);
}

TEST(ServerLargeBuffers, SparesStayWithinThePoolsCountAndTheServersAllowanceAndGoWithTheStream)
{
    const auto spares = std::make_shared<KZ::FrameBufferSpares>(3 * kFrame);
    const auto first = KZ::FrameBufferPool::create(spares, 2);
    const auto second = KZ::FrameBufferPool::create(spares, 2);
    const auto buffer = [] {
        KZ::FrameBuffer made;
        made.resize(kFrame);
        return made;
    };
    for (int i = 0; i < 3; ++i) {
        first->giveBack(buffer());
    }
    EXPECT_EQ(first->spareBytes(), 2 * kFrame) << "more spares than the pool keeps";
    second->giveBack(buffer());
    second->giveBack(buffer());
    EXPECT_EQ(second->spareBytes(), kFrame) << "spares beyond the server's allowance";
    EXPECT_EQ(spares->held(), 3 * kFrame);

    first->close();
    EXPECT_EQ(first->spareBytes(), 0u);
    EXPECT_EQ(spares->held(), kFrame);
    first->giveBack(buffer());
    EXPECT_EQ(first->spareBytes(), 0u) << "a closed pool kept a buffer";
    second->maxSparesSet(0);
    EXPECT_EQ(spares->held(), 0u);
}

}  // namespace
