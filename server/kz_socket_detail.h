#pragma once
// Pieces of the framing that the blocking and the asynchronous readers share:
// decoding the length prefix, growing a payload buffer only as bytes arrive,
// the reports of a message cut short, and the length prefix. Internal to the
// framing sources and the server's result writer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "server/kz_socket.h"

namespace KZ {
namespace main_protocol {
namespace detail {

constexpr size_t kHeaderSize = 4;
using Header = std::array<unsigned char, kHeaderSize>;

// The payload length a received prefix announces.
inline uint32_t headerDecode(const Header& header)
{
    return (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) |
           uint32_t(header[3]);
}

// The remote IP address in text form, "<unknown>" once the peer is gone.
std::string peerAddressText(const socket_t& socket);

// Makes room after the received bytes of a payload of length bytes: buffer
// grows by at least 64 KiB and at most by what already arrived, up to length.
// Call while received < length; buffer.size() > received afterwards.
template <typename Byte>
void payloadGrow(std::vector<Byte>& buffer, size_t received, size_t length);

// The bytes payloadGrow adds to a buffer that holds just the received bytes.
size_t payloadGrowth(size_t received, size_t length);

// Raises (ERROR, operation failed) for a length prefix the peer ended after
// 1 to 3 bytes.
[[noreturn]] void lengthCutShort(const socket_t& socket);

// Raises (ERROR, overflow) for a message announced longer than max_length.
[[noreturn]] void lengthRefuse(const socket_t& socket, uint32_t length, uint64_t max_length);

// Raises (ERROR, operation failed) for a payload the peer ended early.
[[noreturn]] void payloadCutShort(const socket_t& socket, size_t received, size_t length);

// The length prefix of a payload of size bytes; a payload that the 32-bit
// length cannot describe is refused (ERROR, incorrect parameter).
Header headerMake(size_t size);

// Reads exactly length payload bytes into buffer (a blocking read), growing it
// as they arrive. Returns false (buffer holding what did arrive) after a
// socket error that quiet silences; a peer that ends the payload early always
// raises.
template <typename Byte>
bool payloadRead(socket_t& socket, std::vector<Byte>& buffer, size_t length, bool quiet);

// How a framed read bounded by a time-out ended.
enum class ReadOutcome {
    Complete,        // a whole message arrived (possibly of length 0)
    Closed,          // the peer closed, or the socket failed, before any length byte
    HeaderTimeout,   // the length did not arrive in time (pending read cancelled)
    PayloadTimeout,  // the payload did not arrive in time (pending read cancelled)
};

// The read behind read_async, for callers that act on a time-out themselves.
// A length or payload cut short by the peer raises (ERROR, operation failed);
// other socket errors after the first length byte raise their system text. A
// message announced longer than max_length is refused as its length arrives
// (ERROR, overflow), before any room is made for its payload.
ReadOutcome readWithin(io_context_t& context, socket_t& socket, std::vector<char>& buffer, uint64_t timeout_ms,
                       asio::error_code* error, uint64_t max_length = kNoLengthLimit);

// Raises (ERROR, OS error) with the system text of ec.
[[noreturn]] void socketError(const asio::error_code& ec);

// Client side (server/kz_socket_client.cpp): arms an asynchronous read of a
// payload of length bytes whose length prefix was already read into *buffer
// (emptied first, then grown only as bytes arrive), then calls callback on
// the thread running the context. Each part of the payload is an operation of
// the context, so a run bounded in time bounds the wait for every part: a
// peer that stalls in the middle of a message cannot hold the reader. Errors
// raise out of that run as handle_read raises them; a cancelled read calls
// nothing. *buffer must outlive the read.
void initiatePayloadRead(socket_t& socket, std::vector<char>* buffer, uint32_t length, callback_t callback);

// Moves past sent bytes of a scatter write: parts before first are sent
// whole, and first is advanced past those the count covers, the rest of a
// part sent in part staying in it.
void partsAdvance(iovec* parts, size_t count, size_t& first, size_t sent);

// Makes tensor borrow payload's bytes as one length-byte element row; the
// bytes move into the tensor's own data holder.
void tensorTake(BasicTensor* tensor, std::vector<uint8_t>&& payload, uint32_t length);

}  // namespace detail
}  // namespace main_protocol
}  // namespace KZ
