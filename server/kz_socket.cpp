#include "server/kz_socket.h"
#include "server/kz_socket_detail.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_tensor_structs.h"

namespace KZ {
namespace main_protocol {

namespace detail {

// Buffers grow by at least this much at a time, and by at most what already
// arrived, so memory follows the bytes received, not the length announced.
constexpr size_t kMinimumGrowth = 64 * 1024;

std::string peerAddressText(const socket_t& socket)
{
    asio::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string("<unknown>") : endpoint.address().to_string();
}

size_t payloadGrowth(size_t received, size_t length)
{
    return std::min(length, received + std::max(received, kMinimumGrowth)) - received;
}

template <typename Byte>
void payloadGrow(std::vector<Byte>& buffer, size_t received, size_t length)
{
    if (buffer.size() == received) {
        const size_t target = received + payloadGrowth(received, length);
        buffer.reserve(target);
        buffer.resize(target);
    }
}

template void payloadGrow<char>(std::vector<char>&, size_t, size_t);
template void payloadGrow<unsigned char>(std::vector<unsigned char>&, size_t, size_t);

void lengthCutShort(const socket_t& socket)
{
    KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, "Fail to read incoming packet length from socket " + peerAddressText(socket));
}

void payloadCutShort(const socket_t& socket, size_t received, size_t length)
{
    KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                 "Connection closed after " + std::to_string(received) + " of " + std::to_string(length) +
                     " payload bytes of a message from socket " + peerAddressText(socket));
}

void lengthRefuse(const socket_t& socket, uint32_t length, uint64_t max_length)
{
    KZ_ERROR_ADD(ERROR, ERR_OVERFLOW,
                 "A message of " + std::to_string(length) + " bytes from socket " + peerAddressText(socket) +
                     " exceeds the limit of " + std::to_string(max_length) + " bytes");
}

void socketError(const asio::error_code& ec)
{
    KZ_ERROR_ADD(ERROR, ERR_OS, ec.message());
}

// The length prefix of a payload of size bytes; a payload that the 32-bit
// length cannot describe is refused before anything is sent.
Header headerMake(size_t size)
{
    if (size > std::numeric_limits<uint32_t>::max()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "Cannot send a message of " + std::to_string(size) +
                         " bytes: the length prefix holds at most 4294967295 bytes");
    }
    const auto length = static_cast<uint32_t>(size);
    return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

// Reads exactly length payload bytes into buffer, growing it as they arrive.
// Returns false (buffer holding what did arrive) after a socket error that
// quiet silences; a peer that ends the payload early always raises.
template <typename Byte>
bool payloadRead(socket_t& socket, std::vector<Byte>& buffer, size_t length, bool quiet)
{
    buffer.clear();
    size_t received = 0;
    while (received < length) {
        payloadGrow(buffer, received, length);
        asio::error_code ec;
        received += socket.read_some(asio::buffer(buffer.data() + received, buffer.size() - received), ec);
        if (!ec) {
            continue;
        }
        buffer.resize(received);
        if (ec == asio::error::eof) {
            payloadCutShort(socket, received, length);
        }
        if (quiet) {
            return false;
        }
        socketError(ec);
    }
    return true;
}

template bool payloadRead<char>(socket_t&, std::vector<char>&, size_t, bool);
template bool payloadRead<unsigned char>(socket_t&, std::vector<unsigned char>&, size_t, bool);

}  // namespace detail

namespace {

using detail::Header;
using detail::kHeaderSize;
using detail::headerMake;
using detail::payloadRead;
using detail::peerAddressText;

[[noreturn]] void raiseSocketError(const asio::error_code& ec)
{
    detail::socketError(ec);
}

// Reads the 4-byte length prefix. Returns false, with the socket's error in
// *error, when not a single byte of it arrived; raises for a length above
// max_length.
bool headerRead(socket_t& socket, uint32_t* length, asio::error_code* error, uint64_t max_length)
{
    Header header{};
    asio::error_code ec;
    const size_t received = asio::read(socket, asio::buffer(header), ec);
    if (received == 0) {
        *error = ec;
        return false;
    }
    if (received < kHeaderSize) {
        detail::lengthCutShort(socket);
    }
    *length = detail::headerDecode(header);
    if (*length > max_length) {
        detail::lengthRefuse(socket, *length, max_length);
    }
    return true;
}

}  // namespace

size_t write(socket_t& socket, const void* data, size_t size, bool quiet)
{
    const Header header = headerMake(size);
    // One gather write keeps the header and a small payload in one segment.
    const std::array<asio::const_buffer, 2> message = {asio::buffer(header), asio::buffer(data, size)};
    asio::error_code ec;
    asio::write(socket, message, ec);
    if (ec && ec != asio::error::eof) {
        if (quiet) {
            return 0;
        }
        raiseSocketError(ec);
    }
    return size;
}

namespace {

// Sends every part (the caller's array, advanced in place) without blocking
// the socket for other callers. Waits for the peer while it takes nothing:
// until deadline, or with renew, until idle_limit after the last byte it took.
bool partsSend(socket_t& socket, std::vector<iovec>& parts, std::chrono::milliseconds idle_limit, bool renew)
{
    // The kernel takes at most this many parts in one call.
    constexpr size_t kPartsPerCall = 64;
    auto deadline = std::chrono::steady_clock::now() + idle_limit;
    size_t first = 0;  // the first part not yet sent completely
    while (first < parts.size()) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = std::min(parts.size() - first, kPartsPerCall);
        // Non-blocking for this call only: the socket's own mode is shared
        // with the thread that reads from it.
        const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) {
            detail::partsAdvance(parts.data(), parts.size(), first, static_cast<size_t>(sent));
            if (renew && sent > 0) {
                deadline = std::chrono::steady_clock::now() + idle_limit;
            }
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            raiseSocketError(asio::error_code(errno, asio::system_category()));
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd writable{socket.native_handle(), POLLOUT, 0};
        if (::poll(&writable, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX))) < 0 &&
            errno != EINTR) {
            raiseSocketError(asio::error_code(errno, asio::system_category()));
        }
    }
    return true;
}

}  // namespace

bool writeWithin(socket_t& socket, const void* data, size_t size, std::chrono::milliseconds limit)
{
    Header header = headerMake(size);
    std::vector<iovec> parts = {iovec{header.data(), header.size()}, iovec{const_cast<void*>(data), size}};
    return partsSend(socket, parts, limit, false);
}

bool writeWhileTaken(socket_t& socket, const std::vector<std::string>& payload, std::chrono::milliseconds idle_limit)
{
    size_t size = 0;
    for (const std::string& part : payload) {
        size += part.size();
    }
    Header header = headerMake(size);
    std::vector<iovec> parts;
    parts.reserve(payload.size() + 1);
    parts.push_back(iovec{header.data(), header.size()});
    for (const std::string& part : payload) {
        parts.push_back(iovec{const_cast<char*>(part.data()), part.size()});
    }
    return partsSend(socket, parts, idle_limit, true);
}

template <typename Byte>
size_t read(socket_t& socket, std::vector<Byte>& buffer, bool quiet, uint64_t max_length)
{
    uint32_t length = 0;
    asio::error_code ec;
    if (!headerRead(socket, &length, &ec, max_length)) {
        // The peer closed (or the socket failed) between two messages.
        return 0;
    }
    if (!payloadRead(socket, buffer, length, quiet)) {
        return 0;
    }
    return length;
}

template size_t read<char>(socket_t&, std::vector<char>&, bool, uint64_t);
template size_t read<unsigned char>(socket_t&, std::vector<unsigned char>&, bool, uint64_t);

size_t read(socket_t& socket, BasicTensor* tensor, bool quiet, uint64_t max_length)
{
    uint32_t length = 0;
    asio::error_code ec;
    if (!headerRead(socket, &length, &ec, max_length)) {
        if (ec && ec != asio::error::eof && !quiet) {
            raiseSocketError(ec);
        }
        return 0;
    }
    std::vector<uint8_t> payload;
    if (!payloadRead(socket, payload, length, quiet)) {
        return 0;
    }
    detail::tensorTake(tensor, std::move(payload), length);
    return length;
}

namespace detail {

void partsAdvance(iovec* parts, size_t count, size_t& first, size_t sent)
{
    for (; first < count && sent >= parts[first].iov_len; ++first) {
        sent -= parts[first].iov_len;
    }
    if (sent > 0) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + sent;
        parts[first].iov_len -= sent;
    }
}

void tensorTake(BasicTensor* tensor, std::vector<uint8_t>&& payload, uint32_t length)
{
    // The tensor borrows the bytes from its own data holder, which moves with
    // it; a vector's elements keep their address when the vector is moved.
    tensor->m_data_holder = std::move(payload);
    auto& bytes = std::get<std::vector<uint8_t>>(tensor->m_data_holder);
    char* external = bytes.empty() ? nullptr : reinterpret_cast<char*>(bytes.data());
    tensor->alloc<char>(0, "", {length}, BasicTensor::quant_params_t(), external);
}

}  // namespace detail
}  // namespace main_protocol
}  // namespace KZ
