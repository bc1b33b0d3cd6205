#pragma once
// Length-prefixed message framing of the TCP task protocol: every message is a
// 32-bit big-endian byte count followed by that many payload bytes. A message
// of length 0 is the end marker of a conversation or a stream.

#include <chrono>
#include <cstddef>
#include <vector>

#include <asio/ip/tcp.hpp>

namespace KZ {

class BasicTensor;

namespace main_protocol {

// The blocking TCP stream socket every framing operation works on.
using socket_t = asio::ip::tcp::socket;

// Writes one framed message: the 4-byte length, then the payload. Returns the
// number of payload bytes written (0 for an empty payload). A socket error
// other than end of stream raises its system text (ERROR, OS error) unless
// quiet is set, in which case 0 is returned. A payload that does not fit the
// 32-bit length is refused before anything is sent.
size_t write(socket_t& socket, const void* data, size_t size, bool quiet);

// Writes one framed message as write does (not quiet), but waits at most
// limit for the peer to take it: returns false when the time ran out, with
// part of the message possibly sent, so that the connection can carry no
// further message. The socket itself stays blocking for other callers.
bool writeWithin(socket_t& socket, const void* data, size_t size, std::chrono::milliseconds limit);

// Reads one framed message into buffer and returns its length; buffer then
// holds exactly the payload. Returns 0 when the peer closed (or the socket
// failed) before the first length byte, and for the zero-length end marker
// (buffer emptied). The buffer grows only as payload bytes arrive, never ahead
// of them to the announced length. A length prefix of 1 to 3 bytes, or a
// payload cut short by the peer, raises (ERROR, operation failed) whatever
// quiet says; other socket errors raise their system text unless quiet is
// set, in which case 0 is returned.
template <typename Byte>
size_t read(socket_t& socket, std::vector<Byte>& buffer, bool quiet);

extern template size_t read<char>(socket_t&, std::vector<char>&, bool);
extern template size_t read<unsigned char>(socket_t&, std::vector<unsigned char>&, bool);

// Reads one framed message into *tensor, made anew as a one-dimensional raw
// byte tensor (id 0, empty name, shape [length], default quantisation) that
// keeps the received bytes without copying them. Returns the length, 0 for
// the end marker (shape [0]) and when nothing of a length prefix arrived
// because the peer closed; other failures as for the vector form, except
// that a socket error before the first length byte also raises unless quiet
// is set. On failure the tensor is left as it was.
size_t read(socket_t& socket, BasicTensor* tensor, bool quiet);

}  // namespace main_protocol
}  // namespace KZ
