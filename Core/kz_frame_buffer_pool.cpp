/*
 * Keeps buffers that are done with and hands them out again, within a per-pool count and a byte
 * allowance shared between pools. A buffer leaves through take(), may travel inside the holder
 * made by lend(), and returns through giveBack(), which charges its capacity to the allowance;
 * take() and trimLocked() refund that charge. The pool's lock is taken before the allowance's,
 * never the other way round.
 */
#include "Core/kz_frame_buffer_pool.h"

#include <algorithm>
#include <utility>

#include "Core/kz_server_settings.h"
#include "Utilities/kz_process_shared.h"

namespace KZ {

// ---------------------------------------------------------------- spares

bool FrameBufferSpares::keep(uint64_t bytes)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Subtracting from the limit avoids an overflow of m_held + bytes. With a limit of 100 and 70
    // held, 30 more fit (70 > 70 is false) but 40 do not (70 > 60).
    if (bytes > m_limit || m_held > m_limit - bytes) {
        return false;
    }
    m_held += bytes;
    return true;
}

void FrameBufferSpares::release(uint64_t bytes)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_held -= std::min(bytes, m_held);
}

uint64_t FrameBufferSpares::held() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
}

std::shared_ptr<FrameBufferSpares> serverFrameBufferSpares()
{
    // Never destroyed: servers may outlive static destruction.
    static auto* const allowances = new ProcessShared<uint64_t, FrameBufferSpares>();
    const uint64_t limit = ServerSettings::maxHeldBytes() / 4;
    return allowances->get(limit, [limit] { return std::make_shared<FrameBufferSpares>(limit); });
}

// ---------------------------------------------------------------- pool

std::shared_ptr<FrameBufferPool> FrameBufferPool::create(std::shared_ptr<FrameBufferSpares> spares, size_t max_spares)
{
    // The constructor is private, which rules out make_shared; the pool must be owned by a
    // shared_ptr because lend() calls shared_from_this().
    return std::shared_ptr<FrameBufferPool>(new FrameBufferPool(std::move(spares), max_spares));
}

FrameBufferPool::FrameBufferPool(std::shared_ptr<FrameBufferSpares> spares, size_t max_spares)
    : m_spares(std::move(spares)), m_max_spares(max_spares)
{
}

FrameBufferPool::~FrameBufferPool()
{
    close();
}

FrameBuffer FrameBufferPool::take(size_t bytes)
{
    if (bytes < FrameBuffer::kMappedFrom) {
        return FrameBuffer();
    }
    FrameBuffer taken;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_idle.empty()) {
            return taken;
        }
        // The smallest that holds the bytes, else the largest.
        const auto better = [bytes](const FrameBuffer& one, const FrameBuffer& other) {
            // With spares of 4, 8 and 16 MB, a request for 6 MB picks 8, the smallest that holds
            // it, and one for 20 MB picks 16, the largest.
            const bool holds = one.capacity() >= bytes;
            if (holds != (other.capacity() >= bytes)) {
                return holds;
            }
            return holds ? one.capacity() < other.capacity() : one.capacity() > other.capacity();
        };
        const auto best = std::min_element(m_idle.begin(), m_idle.end(), better);
        taken = std::move(*best);
        m_idle.erase(best);
        // The refund comes before shrinkTo, as giveBack() charged the full capacity; refunding the
        // shrunk size would leave the difference counted for good. Without an allowance m_idle
        // stays empty, so m_spares is not null here.
        m_spares->release(taken.capacity());
    }
    taken.shrinkTo(bytes);
    return taken;
}

void FrameBufferPool::giveBack(FrameBuffer&& buffer)
{
    FrameBuffer returned = std::move(buffer);
    if (!returned.mapped() || !m_spares) {
        return;
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    // keep() comes last because it charges the allowance: a buffer refused for the other reasons
    // must not be counted.
    if (m_closed || m_idle.size() >= m_max_spares || !m_spares->keep(returned.capacity())) {
        return;  // released once the lock is given back
    }
    returned.clear();
    m_idle.push_back(std::move(returned));
}

std::shared_ptr<FrameBuffer> FrameBufferPool::lend(FrameBuffer&& buffer)
{
    auto held = std::make_unique<FrameBuffer>(std::move(buffer));
    // The deleter owns a reference to the pool, so the pool outlives every buffer it has lent,
    // even when the connection has dropped its own.
    return std::shared_ptr<FrameBuffer>(held.release(), [pool = shared_from_this()](FrameBuffer* lent) {
        const std::unique_ptr<FrameBuffer> owned(lent);
        pool->giveBack(std::move(*owned));
    });
}

void FrameBufferPool::maxSparesSet(size_t max_spares)
{
    std::vector<FrameBuffer> released;
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_max_spares = max_spares;
    trimLocked(max_spares, released);
}

void FrameBufferPool::close()
{
    std::vector<FrameBuffer> released;  // unmapped after the lock
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    trimLocked(0, released);
}

void FrameBufferPool::trimLocked(size_t max, std::vector<FrameBuffer>& released)
{
    // The most recently returned spares go first, and each capacity is read before the move
    // empties the buffer.
    while (m_idle.size() > max) {
        m_spares->release(m_idle.back().capacity());
        released.push_back(std::move(m_idle.back()));
        m_idle.pop_back();
    }
}

uint64_t FrameBufferPool::spareBytes() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t bytes = 0;
    for (const FrameBuffer& spare : m_idle) {
        bytes += spare.capacity();
    }
    return bytes;
}

}  // namespace KZ
