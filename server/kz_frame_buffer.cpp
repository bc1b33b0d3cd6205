#include "server/kz_frame_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "Utilities/kz_tensor_structs.h"

namespace KZ {

namespace {

size_t pageSize()
{
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

size_t pagesRounded(size_t bytes)
{
    const size_t page = pageSize();
    return (bytes + page - 1) / page * page;
}

unsigned char* mappingMake(size_t bytes)
{
    void* const memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return static_cast<unsigned char*>(memory);
}

// ThreadSanitizer does not see mremap: pages a mapping moves to keep the
// record of whatever was there before, so buffers that grew into such a
// place would be reported as racing. Under it a mapping grows by being made
// anew and copied (shrinking in place, which moves nothing, stays).
#if defined(__SANITIZE_THREAD__)
constexpr bool kRemapSeen = false;
#else
constexpr bool kRemapSeen = true;
#endif

}  // namespace

FrameBuffer::~FrameBuffer()
{
    release();
}

FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0))
{
}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept
{
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

void FrameBuffer::release() noexcept
{
    if (mapped()) {
        ::munmap(m_data, m_capacity);
    } else {
        std::free(m_data);
    }
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

void FrameBuffer::reserve(size_t bytes)
{
    if (bytes <= m_capacity) {
        return;
    }
    if (bytes < kMappedFrom) {
        void* const grown = std::realloc(m_data, bytes);
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        m_data = static_cast<unsigned char*>(grown);
        m_capacity = bytes;
        return;
    }
    const size_t capacity = pagesRounded(bytes);
    if (mapped() && kRemapSeen) {
        // The pages move with their mapping: nothing is copied.
        void* const moved = ::mremap(m_data, m_capacity, capacity, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) {
            throw std::bad_alloc();
        }
        m_data = static_cast<unsigned char*>(moved);
    } else {
        unsigned char* const fresh = mappingMake(capacity);
        if (m_size > 0) {
            std::memcpy(fresh, m_data, m_size);
        }
        if (mapped()) {
            ::munmap(m_data, m_capacity);
        } else {
            std::free(m_data);
        }
        m_data = fresh;
    }
    m_capacity = capacity;
}

void FrameBuffer::resize(size_t bytes)
{
    reserve(bytes);
    m_size = bytes;
}

void FrameBuffer::append(const void* bytes, size_t count)
{
    if (count == 0) {
        return;
    }
    if (m_size + count > m_capacity) {
        reserve(std::max({m_size + count, 2 * m_capacity, size_t(256)}));
    }
    std::memcpy(m_data + m_size, bytes, count);
    m_size += count;
}

void FrameBuffer::shrinkTo(size_t bytes)
{
    bytes = std::max(bytes, m_size);
    if (!mapped() || bytes >= m_capacity) {
        return;
    }
    const size_t capacity = std::max(pagesRounded(bytes), kMappedFrom);
    if (capacity >= m_capacity) {
        return;
    }
    // Shrinking in place unmaps the tail: its pages go back to the system.
    if (::mremap(m_data, m_capacity, capacity, 0) == MAP_FAILED) {
        return;  // keeps the memory it had, which stays correct
    }
    m_capacity = capacity;
}

void tensorBorrow(BasicTensor* tensor, std::shared_ptr<void> holder, FrameBuffer& bytes)
{
    char* const external = bytes.size() == 0 ? nullptr : reinterpret_cast<char*>(bytes.data());
    const uint64_t size = bytes.size();
    tensor->m_data_holder = std::move(holder);
    tensor->alloc<char>(0, "", {size}, BasicTensor::quant_params_t(), external);
}

}  // namespace KZ
