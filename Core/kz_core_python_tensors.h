#pragma once
// Python buffers into tensors that own a copy of their bytes. Needs only the
// utilities, so every Python module compiles it.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Utilities/kz_tensor_structs.h"

namespace KZPython {

// One byte tensor per element of a list or tuple, or one for any other
// object: its raw bytes, whatever numbers its buffer holds.
KZ::BasicTensorVector pyobject2TensorVector(const pybind11::handle& obj);

// Likewise, keeping each buffer's element type and shape.
KZ::BasicTensorVector numpyarray2TensorVector(const pybind11::handle& obj);

// Calls visit with each item of a list or tuple (subclasses included), in
// order, or once with obj itself when it is neither.
void inputItemsVisit(const pybind11::handle& obj, const std::function<void(const pybind11::handle& item)>& visit);

// Calls visit once with the bytes of obj's buffer, held for the call only.
// Raises "<tag>: input argument should be bytes array or memoryview" for an
// object without the buffer protocol or whose buffer holds anything but
// plain numbers or bytes (object references, say), and the C-contiguity
// refusal below for a strided view: its bytes are never read as one run of memory.
void bufferBytesVisit(const pybind11::handle& obj, const std::string& tag,
                      const std::function<void(const void* data, uint64_t size)>& visit);

// Raises "<tag>: input buffer must be C-contiguous; ..." unless the strides
// are the C-order strides of the extents.
void checkCContiguous(pybind11::ssize_t item_size, const std::vector<pybind11::ssize_t>& extents,
                      const std::vector<pybind11::ssize_t>& strides, const std::string& tag);

}  // namespace KZPython
