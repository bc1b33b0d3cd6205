#pragma once
// What a connection may still read once its server stops: the bytes that had
// arrived by then, and no more. A read-side shutdown alone does not bound it
// on Linux, where bytes a client sends after the shutdown are still queued
// and read, so a stream whose client keeps sending would run on until the
// stop's grace ran out and then be cut off, with the results of the frames
// it had taken.
//
// The stopping thread marks the stop with the bytes the kernel held unread;
// the connection's reader ends its stream at the first frame boundary past
// them (a frame begun before is read whole).
//
// Threads: mark on any thread, pending on the reader's.

#include <atomic>
#include <cstdint>
#include <optional>

namespace KZ {

class ReadStop {
public:
    // The server stops: the connection on fd holds the bytes it has
    // received and not yet been read (counted before the read side shuts).
    void markFrom(int fd) noexcept;
    // The same with the count given (0 when it cannot be known).
    void mark(uint64_t pending) noexcept { m_pending_plus_one.store(pending + 1); }

    // The bytes pending at the stop, once it was marked.
    std::optional<uint64_t> pending() const noexcept
    {
        const uint64_t value = m_pending_plus_one.load();
        return value == 0 ? std::nullopt : std::optional<uint64_t>(value - 1);
    }

private:
    std::atomic<uint64_t> m_pending_plus_one{0};
};

}  // namespace KZ
