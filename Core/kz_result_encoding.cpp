/*
 * Runs one MessagePack writer twice over the same value, first into a sink that only adds up
 * lengths, then into a pooled buffer sized by that sum. Both sinks share the library's output
 * interface, so the two passes produce the same bytes.
 */
#include "Core/kz_result_encoding.h"

#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

namespace KZ {

namespace {

using Output = nlohmann::detail::output_adapter_protocol<char>;

// Counts what the encoding writes.
class SizeCount : public Output {
public:
    void write_character(char /*c*/) override { ++m_size; }
    void write_characters(const char* /*s*/, std::size_t length) override { m_size += length; }
    size_t size() const { return m_size; }

private:
    size_t m_size = 0;
};

// Writes the encoding into a buffer that has room for it.
class BufferWrite : public Output {
public:
    explicit BufferWrite(FrameBuffer& buffer) : m_buffer(buffer) {}
    void write_character(char c) override { m_buffer.push_back(c); }
    void write_characters(const char* s, std::size_t length) override { m_buffer.append(s, length); }

private:
    FrameBuffer& m_buffer;
};

void msgpackWrite(const json& value, std::shared_ptr<Output> output)
{
    nlohmann::detail::binary_writer<json, char>(std::move(output)).write_msgpack(value);
}

}  // namespace

std::shared_ptr<FrameBuffer> resultEncode(const json& result, FrameBufferPool& buffers)
{
    // For {"a":1} the count is 4: one byte each for the map header, the string header, the letter
    // and the number.
    auto count = std::make_shared<SizeCount>();
    msgpackWrite(result, count);
    FrameBuffer buffer = buffers.take(count->size());
    buffer.reserve(count->size());
    // The sink refers to the local buffer and dies with this statement, so nothing still points at
    // the buffer when it is moved into the pool's loan.
    msgpackWrite(result, std::make_shared<BufferWrite>(buffer));
    return buffers.lend(std::move(buffer));
}

}  // namespace KZ
