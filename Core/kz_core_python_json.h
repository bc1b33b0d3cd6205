#pragma once
// JSON results into plain Python objects: dicts, lists, numbers, strings, and
// NumPy arrays for the tensors a result carries as binary values. Needs only
// the utilities, so every Python module compiles it.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_tensor_structs.h"

namespace KZPython {

// Converts value; parent is the object or array that contains it (null at the
// top level). A binary member of a serialised tensor (an object whose
// "type" is text and whose "shape" is a list of whole numbers not below
// zero) becomes a typed, shaped array holding a copy of its bytes; any other
// binary value a one-dimensional uint8 array. Call with the interpreter lock
// held.
pybind11::object json2pyobject(const KZ::json& value, const KZ::json& parent);

// The NumPy dtype of an element type. Other values give a void dtype of
// void_size bytes (at least one), so the bytes keep their size.
pybind11::dtype numpyDtypeOf(KZ::KZType type, uint64_t void_size);

}  // namespace KZPython
