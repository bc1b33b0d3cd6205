/*
 * Implements the tensors through which input and output data pass: views that borrow the caller's
 * memory and outputs that own their bytes. Sizes come from elementCount times elementSize, which
 * the model code also uses, so both sides agree on buffer lengths. The only shared state is an
 * atomic count of living outputs, raised by the DenseOutput constructor and lowered by its
 * destructor.
 */
#include "runtime_plugins/akida/standin/akida_standin_tensors.h"

#include <atomic>
#include <stdexcept>

namespace akida {

Tensor::~Tensor() = default;

std::shared_ptr<const Dense> Dense::create_view(const char* data, TensorType type, const Shape& shape, Layout layout)
{
    if (layout != Layout::row_major) {
        throw std::invalid_argument("Akida: only row-major tensors are supported");
    }
    // Null is accepted for a shape with no elements, such as {0, 4}. The view stores the pointer
    // without copying, so the caller's memory must outlive it.
    if (data == nullptr && standin::elementCount(shape) != 0) {
        throw std::invalid_argument("Akida: a tensor view needs data");
    }
    if (standin::elementSize(type) == 0) {
        throw std::invalid_argument("Akida: tensor views of sub-byte types are not supported");
    }
    return std::make_shared<standin::DenseView>(data, type, shape);
}

namespace conversion {

// Shares ownership with the argument; the result is null for a null tensor or one that is not
// Dense, so callers must test it.
DenseConstPtr as_dense(const TensorConstPtr& tensor)
{
    return std::dynamic_pointer_cast<const Dense>(tensor);
}

}  // namespace conversion

namespace standin {

namespace {
// Atomic, so outputs may be created and destroyed on different threads without a lock.
std::atomic<int64_t> g_live_outputs{0};
}

size_t elementSize(TensorType type)
{
    switch (type) {
    case TensorType::int32:
    case TensorType::float32:
        return 4;
    case TensorType::int16:
        return 2;
    case TensorType::uint8:
    case TensorType::int8:
        return 1;
    default:
        return 0;
    }
}

// An empty shape counts as one element, {2, 3, 4} as 24. The division tests for overflow before
// multiplying and is skipped for a zero dimension, by which it could not divide.
size_t elementCount(const Shape& shape)
{
    size_t count = 1;
    for (const uint32_t dimension : shape) {
        if (dimension != 0 && count > SIZE_MAX / dimension) {
            throw std::overflow_error("Akida: tensor shape too large");
        }
        count *= dimension;
    }
    return count;
}

DenseView::DenseView(const char* data, TensorType type, Shape shape)
    : m_data(data), m_type(type), m_shape(std::move(shape))
{
}

size_t DenseView::buffer_size() const
{
    return elementCount(m_shape) * elementSize(m_type);
}

DenseOutput::DenseOutput(TensorType type, Shape shape, std::vector<char> bytes)
    : m_type(type), m_shape(std::move(shape)), m_bytes(std::move(bytes))
{
    ++g_live_outputs;
}

DenseOutput::~DenseOutput()
{
    // Volatile: a scrub right before the memory is freed is a dead store the
    // compiler would otherwise drop.
    volatile char* bytes = m_bytes.data();
    for (size_t i = 0; i < m_bytes.size(); ++i) {
        bytes[i] = char(0xDD);
    }
    --g_live_outputs;
}

int64_t DenseOutput::live()
{
    return g_live_outputs.load();
}

}  // namespace standin
}  // namespace akida
