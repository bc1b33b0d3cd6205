#include "Core/kz_core_python_json.h"

#include <pybind11/numpy.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "Utilities/kz_tensor_structs.h"
#include "Utilities/kz_tensor_type_traits.h"

namespace py = pybind11;

namespace KZPython {

namespace {

py::object numberToPython(const KZ::json& value)
{
    const double real = value.get<double>();
    if (std::isnan(real) || real != std::floor(real)) {
        return py::float_(real);
    }
    // Whole numbers keep their exact integer value: an unsigned integer above
    // the signed range stays positive.
    if (value.is_number_unsigned()) {
        return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(value.get<uint64_t>()));
    }
    if (value.is_number_integer()) {
        return py::reinterpret_steal<py::object>(PyLong_FromLongLong(value.get<int64_t>()));
    }
    // A whole real: infinities stay floats, anything else becomes its exact int.
    if (std::isinf(real)) {
        return py::float_(real);
    }
    return py::reinterpret_steal<py::object>(PyLong_FromDouble(real));
}

py::array untypedArray(const KZ::json::binary_t& bytes)
{
    py::array_t<uint8_t> array(static_cast<py::ssize_t>(bytes.size()));
    if (!bytes.empty()) {
        std::memcpy(array.mutable_data(), bytes.data(), bytes.size());
    }
    return std::move(array);
}

[[noreturn]] void shapeRefuse(const std::string& why)
{
    throw std::runtime_error("json2pyobject: tensor shape " + why);
}

// A typed array of the tensor object's "type" and "shape" over a copy of the
// bytes; refuses a shape whose byte size overflows or exceeds the binary.
py::array typedArray(const KZ::json::binary_t& bytes, const KZ::json& parent)
{
    const KZ::KZType type = KZ::String2KZType(parent.at("type").get<std::string>());
    const auto dims = parent.at("shape").get<std::vector<uint64_t>>();
    uint64_t count = 1;
    std::vector<py::ssize_t> shape;
    shape.reserve(dims.size());
    for (const uint64_t dim : dims) {
        if (dim > static_cast<uint64_t>(std::numeric_limits<py::ssize_t>::max())) {
            shapeRefuse("has a dimension out of range");
        }
        if (dim != 0 && count > std::numeric_limits<uint64_t>::max() / dim) {
            shapeRefuse("overflows");
        }
        count *= dim;
        shape.push_back(static_cast<py::ssize_t>(dim));
    }
    uint64_t element_size = KZ::tensor_detail::elementSize(type);
    if (element_size == 0) {
        // No element type: elements as wide as the bytes allow, so none are lost.
        element_size = (count > 0 && bytes.size() >= count) ? bytes.size() / count : 1;
    }
    if (count != 0 && element_size > std::numeric_limits<uint64_t>::max() / count) {
        shapeRefuse("overflows");
    }
    const uint64_t byte_size = count * element_size;
    if (byte_size > bytes.size()) {
        shapeRefuse("needs " + std::to_string(byte_size) + " bytes, the data has " + std::to_string(bytes.size()));
    }
    py::array array(numpyDtypeOf(type, element_size), shape);
    if (byte_size > 0) {
        std::memcpy(array.mutable_data(), bytes.data(), byte_size);
    }
    return array;
}

// Whether an object is a serialised tensor: its "type" is text and its
// "shape" a list of whole numbers not below zero. An object whose "type" or
// "shape" is anything else (a result's own fields of those names) is a
// plain dict.
bool tensorObject(const KZ::json& object)
{
    const auto type = object.find("type");
    const auto shape = object.find("shape");
    if (type == object.end() || shape == object.end() || !type->is_string() || !shape->is_array()) {
        return false;
    }
    for (const KZ::json& dim : *shape) {
        const bool whole = dim.is_number_unsigned() || (dim.is_number_integer() && dim.get<int64_t>() >= 0);
        if (!whole) {
            return false;
        }
    }
    return true;
}

}  // namespace

py::dtype numpyDtypeOf(KZ::KZType type, uint64_t void_size)
{
    switch (type) {
    case KZ_FLT: return py::dtype("float32");
    case KZ_UINT8: return py::dtype("uint8");
    case KZ_INT8: return py::dtype("int8");
    case KZ_UINT16: return py::dtype("uint16");
    case KZ_INT16: return py::dtype("int16");
    case KZ_INT32: return py::dtype("int32");
    case KZ_INT64: return py::dtype("int64");
    case KZ_DBL: return py::dtype("float64");
    case KZ_UINT32: return py::dtype("uint32");
    case KZ_UINT64: return py::dtype("uint64");
    default: return py::dtype("V" + std::to_string(void_size == 0 ? 1 : void_size));
    }
}

namespace {

// Counts one level of nesting against Python's recursion limit, so that a
// deeply nested document raises RecursionError instead of exhausting the stack.
class NestingLevel {
public:
    NestingLevel()
    {
        if (Py_EnterRecursiveCall(" while converting a JSON result") != 0) {
            throw py::error_already_set();
        }
    }
    ~NestingLevel() { Py_LeaveRecursiveCall(); }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
};

// Text that is not valid UTF-8 (a file name in an error message, say) is
// decoded with replacement, so that the result still reaches Python.
py::str textToPython(const std::string& text)
{
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace

py::object json2pyobject(const KZ::json& value, const KZ::json& parent)
{
    const NestingLevel level;
    switch (value.type()) {
    case KZ::json::value_t::null:
    case KZ::json::value_t::discarded: return py::none();
    case KZ::json::value_t::boolean: return py::bool_(value.get<bool>());
    case KZ::json::value_t::number_integer:
    case KZ::json::value_t::number_unsigned:
    case KZ::json::value_t::number_float: return numberToPython(value);
    case KZ::json::value_t::string: return textToPython(value.get_ref<const std::string&>());
    case KZ::json::value_t::array: {
        py::list list;
        for (const auto& element : value) {
            list.append(json2pyobject(element, value));
        }
        return std::move(list);
    }
    case KZ::json::value_t::object: {
        py::dict dict;
        for (const auto& member : value.items()) {
            py::object converted = json2pyobject(member.value(), value);
            dict[textToPython(member.key())] = std::move(converted);
        }
        return std::move(dict);
    }
    case KZ::json::value_t::binary: {
        const auto& bytes = value.get_binary();
        if (parent.is_object() && tensorObject(parent)) {
            return typedArray(bytes, parent);
        }
        return untypedArray(bytes);
    }
    }
    return py::none();
}

}  // namespace KZPython
