#pragma once
// What a connection may still read once its server stops: the bytes that had
// arrived by then, and no more. A read-side shutdown alone does not bound it
// on Linux, where bytes a client sends after the shutdown are still queued
// and read, so a stream whose client keeps sending would run on until the
// stop's grace ran out and then be cut off, with the results of the frames
// it had taken.
//
// The stopping thread marks the stop with the connection's position then:
// the count of bytes the kernel has received on it in all (every one of
// which the connection's single reader takes in turn). The reader ends its
// stream at the first frame boundary at or past that position. Where the
// kernel does not report that count, the mark holds the bytes then unread
// instead, which the reader adds to what it has received when it first sees
// the stop (bytes it received in between then count twice: a little more is
// read, never less than had arrived).
//
// Threads: mark on any thread, end on the reader's.

#include <atomic>
#include <cstdint>
#include <optional>

namespace KZ {

class ReadStop {
public:
    // The server stops: marks the position of the connection on fd.
    void markFrom(int fd) noexcept;
    // Marks the position as a count of bytes received since the connection
    // began.
    void markReceived(uint64_t received) noexcept { m_mark.store(encode(received, false)); }
    // Marks it as a count of bytes arrived and not yet read.
    void markUnread(uint64_t unread) noexcept { m_mark.store(encode(unread, true)); }

    // Once marked: the position, in bytes received since the connection
    // began, where the reader stops; received is what the reader has
    // received so far.
    std::optional<uint64_t> end(uint64_t received) const noexcept
    {
        const uint64_t mark = m_mark.load();
        if (mark == 0) {
            return std::nullopt;
        }
        const uint64_t count = (mark >> 1) - 1;
        return (mark & 1) != 0 ? received + count : count;
    }

private:
    // 0: not marked; else (count + 1) << 1, with the low bit set for an
    // unread count.
    static uint64_t encode(uint64_t count, bool unread) noexcept { return ((count + 1) << 1) | (unread ? 1 : 0); }

    std::atomic<uint64_t> m_mark{0};
};

}  // namespace KZ
