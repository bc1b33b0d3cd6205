#pragma once
// The error text of a Python result dictionary. Needs only pybind11, so every
// Python module compiles it.

#include <pybind11/pybind11.h>

#include <string>

namespace KZPython {

// "" unless obj is a dict whose "success" is exactly False; then its "msg"
// when that is a str, else "Unspecified error".
std::string inferenceErrorCheck(const pybind11::object& obj);

}  // namespace KZPython
