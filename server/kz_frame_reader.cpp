#include "server/kz_frame_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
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

size_t FrameReader::fill(socket_t& socket, asio::error_code& ec)
{
    if (buffered() == 0) {
        receive(socket, ec);
    }
    return buffered();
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
bool FrameReader::payloadTake(socket_t& socket, std::vector<Byte>& buffer, size_t length, bool quiet)
{
    buffer.clear();
    size_t received = 0;
    const auto fromBuffer = [&]() {
        const size_t count = std::min(buffered(), length - received);
        const auto* first = reinterpret_cast<const Byte*>(m_bytes.data() + m_begin);
        buffer.insert(buffer.end(), first, first + count);
        m_begin += count;
        received += count;
    };
    fromBuffer();
    // A large rest is received straight into the payload, growing it as the
    // bytes arrive; a small one through the buffer, which may take the next
    // messages along with it.
    const bool direct = length - received >= kCapacity;
    while (received < length) {
        asio::error_code ec;
        if (direct) {
            detail::payloadGrow(buffer, received, length);
            const size_t count = socket.read_some(asio::buffer(buffer.data() + received, buffer.size() - received), ec);
            received += count;
            m_received += count;
        } else if (receive(socket, ec) > 0) {
            fromBuffer();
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
    if (!lengthRead(socket, &length, quiet, max_length)) {
        return 0;
    }
    auto payload = std::make_shared<FrameBuffer>();
    if (!payloadRead(socket, *payload, length, quiet, admit)) {
        return 0;
    }
    FrameBuffer& bytes = *payload;
    tensorBorrow(tensor, std::move(payload), bytes);
    return length;
}

bool FrameReader::lengthRead(socket_t& socket, uint32_t* length, bool quiet, uint64_t max_length)
{
    asio::error_code ec;
    if (lengthTake(socket, length, &ec, max_length)) {
        return true;
    }
    if (ec && ec != asio::error::eof && !quiet) {
        detail::socketError(ec);
    }
    return false;
}

bool FrameReader::payloadRead(socket_t& socket, FrameBuffer& buffer, size_t length, bool quiet, const Admit& admit)
{
    buffer.clear();
    // Makes room for needed bytes: the capacity grows by at least 64 KiB
    // and at most by what already arrived (more only when more arrived at
    // once), up to the length.
    const auto room = [&](size_t needed) {
        if (needed <= buffer.capacity()) {
            return true;
        }
        const size_t received = buffer.size();
        const size_t target = std::max(needed, received + detail::payloadGrowth(received, length));
        if (admit && !admit(target - buffer.capacity())) {
            return false;
        }
        buffer.reserve(target);
        return true;
    };
    const auto fromBuffer = [&]() {
        const size_t count = std::min(buffered(), length - buffer.size());
        if (count == 0) {
            return true;
        }
        if (!room(buffer.size() + count)) {
            return false;
        }
        buffer.append(m_bytes.data() + m_begin, count);
        m_begin += count;
        return true;
    };
    if (!fromBuffer()) {
        return false;
    }
    // A large rest is received straight into the payload; a small one
    // through the buffer, which may take the next messages along with it.
    const bool direct = length - buffer.size() >= kCapacity;
    while (buffer.size() < length) {
        asio::error_code ec;
        if (direct) {
            const size_t received = buffer.size();
            if (!room(received + 1)) {
                return false;
            }
            const size_t space = std::min(buffer.capacity(), length) - received;
            const size_t count = socket.read_some(asio::buffer(buffer.data() + received, space), ec);
            buffer.resize(received + count);
            m_received += count;
        } else if (receive(socket, ec) > 0 && !fromBuffer()) {
            return false;
        }
        if (!ec) {
            continue;
        }
        if (ec == asio::error::eof) {
            detail::payloadCutShort(socket, buffer.size(), length);
        }
        if (quiet) {
            return false;
        }
        detail::socketError(ec);
    }
    return true;
}

bool FrameReader::skip(socket_t& socket, size_t length, bool quiet)
{
    size_t left = length;
    for (;;) {
        const size_t count = std::min(buffered(), left);
        m_begin += count;
        left -= count;
        if (left == 0) {
            return true;
        }
        asio::error_code ec;
        if (receive(socket, ec) > 0 || !ec) {
            continue;
        }
        if (ec == asio::error::eof) {
            detail::payloadCutShort(socket, length - left, length);
        }
        if (quiet) {
            return false;
        }
        detail::socketError(ec);
    }
}

}  // namespace main_protocol
}  // namespace KZ
