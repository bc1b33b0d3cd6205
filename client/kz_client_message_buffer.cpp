#include "client/kz_client_message_buffer.h"

#include <algorithm>
#include <cstring>

namespace KZ {

namespace {

constexpr size_t kHeaderSize = 4;
constexpr size_t kChunk = 64 * 1024;

uint32_t lengthDecode(const char* header)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(header);
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

}  // namespace

uint32_t MessageBuffer::partialLength() const
{
    return partialBytes() >= kHeaderSize ? lengthDecode(m_bytes.data() + m_begin) : 0;
}

asio::mutable_buffer MessageBuffer::space()
{
    const size_t held = m_end - m_begin;
    if (m_begin > 0) {
        // Taken messages make way: what is held moves to the front.
        std::memmove(m_bytes.data(), m_bytes.data() + m_begin, held);
        m_begin = 0;
        m_end = held;
    }
    // A message larger than a chunk gets room as its bytes arrive: at most
    // as much again as is already here, never beyond its announced end.
    size_t wanted = kChunk;
    if (held >= kHeaderSize) {
        // An overlong message is refused by the owner, never made room for.
        const size_t announced = size_t(std::min<uint64_t>(partialLength(), m_max_length));
        const size_t message_end = kHeaderSize + announced;
        if (message_end > held + kChunk) {
            wanted = std::min(message_end - held, std::max(held, kChunk));
        }
    }
    if (m_bytes.size() < held + wanted) {
        m_bytes.resize(held + wanted);
    }
    return asio::buffer(m_bytes.data() + m_end, m_bytes.size() - m_end);
}

void MessageBuffer::arrived(size_t count)
{
    m_end += count;
}

bool MessageBuffer::complete() const
{
    // An overlong message is never taken, even whole.
    const size_t held = m_end - m_begin;
    return held >= kHeaderSize && partialLength() <= m_max_length && held - kHeaderSize >= size_t(partialLength());
}

size_t MessageBuffer::incompleteBytes() const
{
    size_t at = m_begin;
    while (m_end - at >= kHeaderSize) {
        const size_t length = lengthDecode(m_bytes.data() + at);
        if (m_end - at - kHeaderSize < length) {
            break;
        }
        at += kHeaderSize + length;
    }
    return m_end - at;
}

bool MessageBuffer::overlong(uint32_t& length) const
{
    size_t at = m_begin;
    while (m_end - at >= kHeaderSize) {
        const uint32_t announced = lengthDecode(m_bytes.data() + at);
        if (announced > m_max_length) {
            length = announced;
            return true;
        }
        if (m_end - at - kHeaderSize < announced) {
            return false;
        }
        at += kHeaderSize + announced;
    }
    return false;
}

bool MessageBuffer::next(Message& message)
{
    if (!complete()) {
        return false;
    }
    const size_t length = partialLength();
    message.data = m_bytes.data() + m_begin + kHeaderSize;
    message.size = length;
    m_begin += kHeaderSize + length;
    if (m_begin == m_end) {
        m_begin = 0;
        m_end = 0;
    }
    return true;
}

}  // namespace KZ
