#include "server/kz_frame_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Utilities/kz_tensor_structs.h"
#include "server/kz_socket_detail.h"

namespace KZ {
namespace main_protocol {

size_t FrameReader::receive(socket_t& socket, asio::error_code& ec)
{
    if (m_bytes.empty()) {
        m_bytes.resize(kCapacity);
    }
    if (m_begin == m_end) {
        m_begin = m_end = 0;
    } else if (m_end == m_bytes.size()) {
        // Only a part of one message is left at the end: move it to the front.
        std::memmove(m_bytes.data(), m_bytes.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    const size_t count = socket.read_some(asio::buffer(m_bytes.data() + m_end, m_bytes.size() - m_end), ec);
    m_end += count;
    m_received += count;
    return count;
}

bool FrameReader::lengthTake(socket_t& socket, uint32_t* length, asio::error_code* error, uint64_t max_length)
{
    while (buffered() < detail::kHeaderSize) {
        asio::error_code ec;
        if (receive(socket, ec) == 0 && ec) {
            if (buffered() == 0) {
                *error = ec;
                return false;
            }
            detail::lengthCutShort(socket);
        }
    }
    detail::Header header{};
    std::copy_n(m_bytes.data() + m_begin, detail::kHeaderSize, header.begin());
    m_begin += detail::kHeaderSize;
    *length = detail::headerDecode(header);
    // Refused on the length alone: payload bytes that came with it stay in
    // the buffer, and nothing is allocated for them.
    if (*length > max_length) {
        detail::lengthRefuse(socket, *length, max_length);
    }
    return true;
}

template <typename Byte>
bool FrameReader::payloadTake(socket_t& socket, std::vector<Byte>& buffer, size_t length, bool quiet,
                              const Admit& admit)
{
    buffer.clear();
    const auto allowed = [&admit](size_t bytes) { return !admit || bytes == 0 || admit(bytes); };
    size_t received = 0;
    const auto fromBuffer = [&]() {
        const size_t count = std::min(buffered(), length - received);
        if (!allowed(count)) {
            return false;
        }
        const auto* first = reinterpret_cast<const Byte*>(m_bytes.data() + m_begin);
        buffer.insert(buffer.end(), first, first + count);
        m_begin += count;
        received += count;
        return true;
    };
    if (!fromBuffer()) {
        return false;
    }
    // A large rest is received straight into the payload, growing it as the
    // bytes arrive; a small one through the buffer, which may take the next
    // messages along with it.
    const bool direct = length - received >= kCapacity;
    while (received < length) {
        asio::error_code ec;
        if (direct) {
            if (buffer.size() == received && !allowed(detail::payloadGrowth(received, length))) {
                return false;
            }
            detail::payloadGrow(buffer, received, length);
            const size_t count = socket.read_some(asio::buffer(buffer.data() + received, buffer.size() - received), ec);
            received += count;
            m_received += count;
        } else if (receive(socket, ec) > 0 && !fromBuffer()) {
            return false;
        }
        if (!ec) {
            continue;
        }
        buffer.resize(received);
        if (ec == asio::error::eof) {
            detail::payloadCutShort(socket, received, length);
        }
        if (quiet) {
            return false;
        }
        detail::socketError(ec);
    }
    return true;
}

template <typename Byte>
size_t FrameReader::read(socket_t& socket, std::vector<Byte>& buffer, bool quiet, uint64_t max_length)
{
    uint32_t length = 0;
    asio::error_code ec;
    if (!lengthTake(socket, &length, &ec, max_length)) {
        // The peer closed (or the socket failed) between two messages.
        return 0;
    }
    if (!payloadTake(socket, buffer, length, quiet)) {
        return 0;
    }
    return length;
}

template size_t FrameReader::read<char>(socket_t&, std::vector<char>&, bool, uint64_t);
template size_t FrameReader::read<unsigned char>(socket_t&, std::vector<unsigned char>&, bool, uint64_t);

size_t FrameReader::read(socket_t& socket, BasicTensor* tensor, bool quiet, uint64_t max_length, const Admit& admit)
{
    uint32_t length = 0;
    asio::error_code ec;
    if (!lengthTake(socket, &length, &ec, max_length)) {
        if (ec && ec != asio::error::eof && !quiet) {
            detail::socketError(ec);
        }
        return 0;
    }
    std::vector<uint8_t> payload;
    if (!payloadTake(socket, payload, length, quiet, admit)) {
        return 0;
    }
    detail::tensorTake(tensor, std::move(payload), length);
    return length;
}

}  // namespace main_protocol
}  // namespace KZ
