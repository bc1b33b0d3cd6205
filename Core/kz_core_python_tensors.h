#pragma once
// Python buffers into tensors that own a copy of their bytes. Needs only the
// utilities, so every Python module compiles it.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "Utilities/kz_tensor_structs.h"

namespace KZPython {

// One byte tensor per element of a list or tuple, or one for any other
// object: its raw bytes, whatever the buffer's format.
KZ::BasicTensorVector pyobject2TensorVector(const pybind11::handle& obj);

// Likewise, keeping each buffer's element type and shape.
KZ::BasicTensorVector numpyarray2TensorVector(const pybind11::handle& obj);

// Raises "<tag>: input buffer must be C-contiguous; ..." unless the strides
// are the C-order strides of the extents.
void checkCContiguous(pybind11::ssize_t item_size, const std::vector<pybind11::ssize_t>& extents,
                      const std::vector<pybind11::ssize_t>& strides, const std::string& tag);

}  // namespace KZPython
