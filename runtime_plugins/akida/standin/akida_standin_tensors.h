#pragma once
// Tensors of the stand-in library: views over caller memory, outputs that
// own their buffer, and outputs stored in a form that is not dense.

#include <cstdint>
#include <vector>

#include "runtime_plugins/akida/standin/akida.h"

namespace akida::standin {

// Bytes of one element; 0 for the types below one byte, which the stand-in
// does not store.
size_t elementSize(TensorType type);

// Product of the dimensions.
size_t elementCount(const Shape& shape);

class DenseView : public Dense {
public:
    DenseView(const char* data, TensorType type, Shape shape);
    TensorType type() const override { return m_type; }
    const Shape& dimensions() const override { return m_shape; }
    const char* buffer() const override { return m_data; }
    size_t buffer_size() const override;

private:
    const char* m_data;
    TensorType m_type;
    Shape m_shape;
};

// An inference output with a buffer of its own. Counts itself, and scrubs
// its buffer when it goes, so that a reader that kept no copy sees garbage.
class DenseOutput : public Dense {
public:
    DenseOutput(TensorType type, Shape shape, std::vector<char> bytes);
    ~DenseOutput() override;
    TensorType type() const override { return m_type; }
    const Shape& dimensions() const override { return m_shape; }
    const char* buffer() const override { return m_bytes.data(); }
    size_t buffer_size() const override { return m_bytes.size(); }

    static int64_t live();

private:
    TensorType m_type;
    Shape m_shape;
    std::vector<char> m_bytes;
};

// An output the device delivers in its event (not dense) form.
class SparseOutput : public Tensor {
public:
    SparseOutput(TensorType type, Shape shape) : m_type(type), m_shape(std::move(shape)) {}
    TensorType type() const override { return m_type; }
    const Shape& dimensions() const override { return m_shape; }

private:
    TensorType m_type;
    Shape m_shape;
};

}  // namespace akida::standin
