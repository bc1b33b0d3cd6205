#pragma once
// The receive buffer of the TCP client's stream connection: bytes as they
// arrive, split into the framed messages they complete (a 4-byte big-endian
// length, then that many payload bytes). Several small results are read with
// one system call and taken out one after another. The buffer grows only as
// bytes arrive, never ahead of them to an announced length.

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

    // Room for the next read: at least a chunk's worth, and more for a
    // message larger than that, by at most the bytes of it already here.
    asio::mutable_buffer space();
    // count bytes arrived in the room space gave.
    void arrived(size_t count);
    // Takes the next complete message; false when none is complete yet.
    bool next(Message& message);
    // True when a complete message is waiting to be taken.
    bool complete() const;

    // The bytes held of a message not yet complete (0 when none was begun),
    // and the length it announced (only with at least 4 such bytes).
    size_t partialBytes() const { return m_end - m_begin; }
    uint32_t partialLength() const;

private:
    std::vector<char> m_bytes;
    size_t m_begin = 0;  // the first byte not yet taken
    size_t m_end = 0;    // one past the last byte that arrived
};

}  // namespace KZ
