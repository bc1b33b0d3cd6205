#pragma once
// Buffered reading of length-prefixed messages on one connection: a single
// receive takes as many bytes as the kernel holds (up to kCapacity), and
// whole messages are then taken from that buffer, so a burst of small
// messages costs one system call instead of two per message. Only the caller
// decides when the next message is taken: bytes already received are never
// parsed ahead of a read call, so a reader that stops reading (at a limit of
// frames in flight) also stops taking messages.
//
// A reader belongs to one connection at a time and keeps the bytes received
// past the last message taken; whoever continues reading that connection must
// continue with the same reader (move it along with the socket).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "server/kz_frame_buffer.h"
#include "server/kz_socket.h"

namespace KZ {
namespace main_protocol {

class FrameReader {
public:
    // The most bytes one receive takes. A payload that needs this much or
    // more beyond what is buffered is received straight into its destination.
    static constexpr size_t kCapacity = 64 * 1024;

    FrameReader() = default;
    FrameReader(FrameReader&&) noexcept = default;
    FrameReader& operator=(FrameReader&&) noexcept = default;
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // As main_protocol::read on socket (same results, errors and limits):
    // the length is checked against max_length before any of the payload is
    // taken, and the payload buffer grows only with the bytes that arrived.
    template <typename Byte>
    size_t read(socket_t& socket, std::vector<Byte>& buffer, bool quiet, uint64_t max_length = kNoLengthLimit);

    // Asked before a payload's memory grows by bytes, as its bytes arrive
    // (never for more than arrived or than the message holds): false ends
    // the read as the end of the stream would.
    using Admit = std::function<bool(size_t bytes)>;

    // As main_protocol::read into a raw byte tensor, whose bytes are a
    // FrameBuffer of their own. admit, when given, may hold the payload's
    // reading while its memory grows; when it says no, nothing more is taken
    // (0 is returned) and the connection can carry no further message.
    size_t read(socket_t& socket, BasicTensor* tensor, bool quiet, uint64_t max_length = kNoLengthLimit,
                const Admit& admit = Admit());

    // The same read in two steps, for a caller that picks the payload's
    // buffer once it knows the length. lengthRead: false (with nothing
    // taken) when the peer closed before the first length byte; a socket
    // error there raises unless quiet is set. payloadRead: the payload of
    // that length into buffer (emptied first; its capacity is kept, and only
    // growth beyond it is asked of admit); false as for read.
    bool lengthRead(socket_t& socket, uint32_t* length, bool quiet, uint64_t max_length = kNoLengthLimit);
    bool payloadRead(socket_t& socket, FrameBuffer& buffer, size_t length, bool quiet, const Admit& admit = Admit());
    // Takes a payload of that length and throws it away, through the
    // reader's own buffer: nothing of it is kept, whatever its length.
    // false, and errors, as for payloadRead.
    bool skip(socket_t& socket, size_t length, bool quiet);

    // Waits until bytes have arrived, when none are buffered, and takes
    // what has: one blocking receive. Returns the bytes buffered; 0, with ec
    // set, at the end of the stream or on an error (which the next read
    // meets again).
    size_t fill(socket_t& socket, asio::error_code& ec);

    // Bytes received but not yet taken as part of a message.
    size_t buffered() const { return m_end - m_begin; }
    // Every byte received on the connection through this reader so far.
    uint64_t received() const { return m_received; }

private:
    // Receives once into the free space after the buffered bytes; returns the
    // count (0 with ec set at end of stream or on an error).
    size_t receive(socket_t& socket, asio::error_code& ec);
    // Takes the 4-byte length; false, with the error in *error, when not one
    // byte of it arrived. Raises for a length above max_length.
    bool lengthTake(socket_t& socket, uint32_t* length, asio::error_code* error, uint64_t max_length);
    // Takes a payload of length bytes into buffer; false after an error that
    // quiet silences. A peer that ends it early raises.
    template <typename Byte>
    bool payloadTake(socket_t& socket, std::vector<Byte>& buffer, size_t length, bool quiet);

    std::vector<unsigned char> m_bytes;  // allocated at the first receive
    size_t m_begin = 0;                  // first byte not yet taken
    size_t m_end = 0;                    // one past the last byte received
    uint64_t m_received = 0;
};

extern template size_t FrameReader::read<char>(socket_t&, std::vector<char>&, bool, uint64_t);
extern template size_t FrameReader::read<unsigned char>(socket_t&, std::vector<unsigned char>&, bool, uint64_t);

}  // namespace main_protocol
}  // namespace KZ
