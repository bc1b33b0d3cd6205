#pragma once
// Python objects into the inputs of one frame, as the model classes send it.

#include <pybind11/pybind11.h>

#include <vector>

namespace KZPython {

// The inputs of one frame, one byte buffer per model input.
using FrameInputs = std::vector<std::vector<char>>;

// One input per item of a list or tuple, or the object itself as the only
// input; each input is a copy of the bytes of a C-contiguous buffer. Raises
// RuntimeError "pybytes2Vector: input argument should be bytes array or
// memoryview" for an item without the buffer protocol, "pybytes2Vector:
// input buffer must be C-contiguous; ..." for a strided one, and ValueError
// for an empty input (no model takes one, and over TCP an empty message
// would end the stream). Call with the interpreter lock held.
FrameInputs pyobject2VectorBytes(const pybind11::handle& obj);

}  // namespace KZPython
