#pragma once
// The receive buffer of the TCP client's stream connection: bytes as they
// arrive, split into the framed messages they complete (a 4-byte big-endian
// length, then that many payload bytes). Several small results are read with
// one system call and taken out one after another. The buffer grows only as
// bytes arrive, never ahead of them to an announced length, and never for a
// message announced longer than the buffer's limit: its owner refuses such a
// message as soon as its length is here (see overlong).

#include <cstddef>
#include <cstdint>
#include <vector>

#include <asio/buffer.hpp>

namespace KZ {

class MessageBuffer {
public:
    // A complete message's payload; valid until the next call of space.
    struct Message {
        const char* data;
        size_t size;
    };

    // max_length: the longest payload a message may announce.
    explicit MessageBuffer(uint64_t max_length = UINT32_MAX) : m_max_length(max_length) {}

    // Room for the next read: at least a chunk's worth, and more for a
    // message larger than that, by at most the bytes of it already here.
    asio::mutable_buffer space();
    // count bytes arrived in the room space gave.
    void arrived(size_t count);
    // Takes the next complete message; false when none is complete yet (or
    // the next one is overlong).
    bool next(Message& message);
    // True when a complete message within the limit is waiting to be taken.
    bool complete() const;

    // The bytes held of a message not yet complete (0 when none was begun),
    // and the length it announced (only with at least 4 such bytes).
    size_t partialBytes() const { return m_end - m_begin; }
    uint32_t partialLength() const;
    // The bytes held of the first message that is not whole yet, past the
    // complete ones before it (0 when nothing of one has arrived).
    size_t incompleteBytes() const;
    // Whether a message held (whole or begun) announced more than the limit;
    // its announced length goes to length.
    bool overlong(uint32_t& length) const;

    uint64_t maxLength() const { return m_max_length; }

private:
    uint64_t m_max_length;
    std::vector<char> m_bytes;
    size_t m_begin = 0;  // the first byte not yet taken
    size_t m_end = 0;    // one past the last byte that arrived
};

}  // namespace KZ
