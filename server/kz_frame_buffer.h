#pragma once
// The bytes of one large message (a frame's input, an encoded result) in
// memory the buffer owns itself, not the C library allocator's heaps: below
// kMappedFrom bytes a heap block, from there an anonymous mapping of its own.
// A mapping grows in place or moves without its bytes being copied (mremap),
// only the pages written become resident, and released memory goes back to
// the system at once, whatever the allocator's own thresholds are: so the
// memory a server's frames take follows the frames, not the history of the
// process's allocations, and the server need change no process-wide
// allocator setting for it.
//
// capacity() is the memory the buffer may hold (a mapping's pages, whether
// written yet or not): what a memory budget counts for it. A buffer kept for
// the next message of a connection keeps its written pages, so that message
// costs no page faults.
//
// Threads: one at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace KZ {

class BasicTensor;

class FrameBuffer {
public:
    // From this capacity on a buffer is a mapping of its own.
    static constexpr size_t kMappedFrom = 64 * 1024;

    FrameBuffer() = default;
    ~FrameBuffer();
    FrameBuffer(FrameBuffer&& other) noexcept;
    FrameBuffer& operator=(FrameBuffer&& other) noexcept;
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    unsigned char* data() { return m_data; }
    const unsigned char* data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool mapped() const { return m_capacity >= kMappedFrom; }

    // Makes room for at least bytes without writing them (a mapping rounds
    // up to whole pages). The data may move. Raises std::bad_alloc when the
    // system has no memory for it.
    void reserve(size_t bytes);
    // Sets the size; bytes beyond the old size are not initialised (those of
    // fresh pages read as zero). Grows the capacity to exactly what is asked
    // when it must grow.
    void resize(size_t bytes);
    // Appends, growing the capacity to twice what it was when it must grow.
    void append(const void* bytes, size_t count);
    void push_back(char byte) { append(&byte, 1); }
    // Size 0, capacity kept.
    void clear() { m_size = 0; }
    // Gives back the memory beyond max(bytes, size()) (a mapping keeps at
    // least kMappedFrom and whole pages).
    void shrinkTo(size_t bytes);

private:
    void release() noexcept;

    unsigned char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// Makes tensor a one-dimensional raw byte tensor (id 0, empty name, shape
// [bytes.size()], default quantisation) over the bytes of a buffer that
// holder keeps alive: the tensor holds it until it lets go of its data.
void tensorBorrow(BasicTensor* tensor, std::shared_ptr<void> holder, FrameBuffer& bytes);

}  // namespace KZ
