#pragma once
// Frame and result buffers reused on one connection of a task server.
//
// A large frame read into fresh memory pays a page fault per page, which
// costs far more than the copy of its bytes; the next frame of the same
// stream is usually about as large. So the buffers (server/kz_frame_buffer.h)
// that a connection's frames and results used come back to its pool when
// they are done with, and the next ones are read or encoded into them: in a
// steady stream no frame touches fresh memory.
//
// What an idle buffer keeps is bounded twice: a pool keeps at most its number
// of spares, and all pools of the process's servers together at most their spare
// allowance (FrameBufferSpares, a quarter of the memory budget), beyond which
// buffers coming back are released at once. A spare taken for a frame gives
// back its memory beyond what the frame needs. When the stream ends, its
// spares are released, and so is every buffer that comes back later. Only
// mapped buffers (FrameBuffer::kMappedFrom and more) are kept: small ones
// cost no page faults worth saving.
//
// Idle spares count in no memory budget (they never make a frame wait); a
// buffer in use counts there as its user decides (its capacity is what it may
// hold).
//
// Threads: any; buffers usually come back on other threads than the one that
// takes them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "server/kz_frame_buffer.h"

namespace KZ {

// The bytes all idle buffers of the servers sharing it may keep.
class FrameBufferSpares {
public:
    explicit FrameBufferSpares(uint64_t limit) : m_limit(limit) {}

    // Counts bytes of a buffer kept idle: false when they do not fit.
    bool keep(uint64_t bytes);
    void release(uint64_t bytes);
    uint64_t held() const;

private:
    const uint64_t m_limit;
    mutable std::mutex m_mutex;
    uint64_t m_held = 0;
};

// The allowance of the task servers of a process: a quarter of their memory
// budget (KZ_SERVER_MAX_HELD_BYTES), so that with the budget full their idle
// buffers keep resident memory within one and a quarter times the budget.
// One for every server of the same budget, like the budget itself.
std::shared_ptr<FrameBufferSpares> serverFrameBufferSpares();

class FrameBufferPool : public std::enable_shared_from_this<FrameBufferPool> {
public:
    // spares: the server's allowance (none: nothing is kept); max_spares:
    // the most idle buffers this pool keeps.
    static std::shared_ptr<FrameBufferPool> create(std::shared_ptr<FrameBufferSpares> spares, size_t max_spares);
    ~FrameBufferPool();

    FrameBufferPool(const FrameBufferPool&) = delete;
    FrameBufferPool& operator=(const FrameBufferPool&) = delete;

    // A buffer for bytes bytes: the smallest spare that holds them, with its
    // memory beyond them given back, else the largest spare, else an empty
    // buffer. Empty, never a spare, for bytes below FrameBuffer::kMappedFrom.
    FrameBuffer take(size_t bytes);

    // A buffer done with: kept as a spare (emptied) while the pool is open,
    // has room for one more and the server's allowance covers it; else
    // released.
    void giveBack(FrameBuffer&& buffer);

    // A holder for a tensor (tensorBorrow) or a queued message that uses the
    // buffer: the buffer comes back to this pool when the holder goes.
    std::shared_ptr<FrameBuffer> lend(FrameBuffer&& buffer);

    // The most idle buffers kept from now on (spares beyond it are released).
    void maxSparesSet(size_t max_spares);

    // The stream has ended: spares are released, and so is every buffer that
    // comes back from now on.
    void close();

    // Bytes the pool's spares hold.
    uint64_t spareBytes() const;

private:
    FrameBufferPool(std::shared_ptr<FrameBufferSpares> spares, size_t max_spares);
    // Releases spares beyond max (with the lock held); they go after it.
    void trimLocked(size_t max, std::vector<FrameBuffer>& released);

    const std::shared_ptr<FrameBufferSpares> m_spares;
    mutable std::mutex m_mutex;
    size_t m_max_spares;
    bool m_closed = false;
    std::vector<FrameBuffer> m_idle;
};

}  // namespace KZ
