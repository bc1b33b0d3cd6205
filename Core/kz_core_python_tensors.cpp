#include "Core/kz_core_python_tensors.h"

#include <cstring>
#include <limits>
#include <memory>

#include "Utilities/kz_error_handling.h"

namespace py = pybind11;

namespace KZPython {

namespace {

[[noreturn]] void conversionRefuse(const std::string& message)
{
    KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCORRECT_PARAMETER, message);
}

// A read-only view with strides and format; the view is released when the
// returned object goes.
py::buffer_info bufferRequest(const py::handle& obj, const char* refusal)
{
    if (!PyObject_CheckBuffer(obj.ptr())) {
        conversionRefuse(refusal);
    }
    auto view = std::make_unique<Py_buffer>();
    if (PyObject_GetBuffer(obj.ptr(), view.get(), PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        throw py::error_already_set();
    }
    return py::buffer_info(view.release(), true);
}

template <typename Each>
KZ::BasicTensorVector perElement(const py::handle& obj, Each&& each)
{
    KZ::BasicTensorVector tensors;
    inputItemsVisit(obj, [&tensors, &each](const py::handle& item) { tensors.push_back(each(item)); });
    return tensors;
}

uint64_t byteCount(const py::buffer_info& info)
{
    return static_cast<uint64_t>(info.size) * static_cast<uint64_t>(info.itemsize);
}

KZ::BasicTensor bytesTensor(const py::handle& obj)
{
    KZ::BasicTensor tensor;
    bufferBytesVisit(obj, "pybytes2Tensor", [&tensor](const void* data, uint64_t size) {
        tensor.alloc<int8_t>(0, "", {size}, KZ::BasicTensor::quant_params_t(), nullptr);
        if (size > 0) {
            std::memcpy(tensor.m_data, data, size);
        }
    });
    return tensor;
}

// Whether a buffer format describes plain numbers or bytes only: no object
// references ("O"), pointers, text or other codes whose bytes are no data. A
// structure qualifies when every field does.
bool plainDataFormat(const std::string& format)
{
    static const std::string data_codes = "xcbB?hHiIlLqQnNefdgsp";
    for (size_t index = 0; index < format.size(); ++index) {
        const char code = format[index];
        if (std::strchr("@=<>!^ {}0123456789", code) != nullptr) {
            continue;  // byte order, spacing, structure bounds and repeat counts
        }
        if (code == 'T' && index + 1 < format.size() && format[index + 1] == '{') {
            continue;
        }
        if (code == ':' || code == '(') {
            // A field name, or the shape of a field that is an array.
            const size_t end = format.find(code == ':' ? ':' : ')', index + 1);
            if (end == std::string::npos) {
                return false;
            }
            index = end;
            continue;
        }
        if (code == 'Z' && index + 1 < format.size() && std::strchr("efdg", format[index + 1]) != nullptr) {
            ++index;  // a complex number
            continue;
        }
        if (data_codes.find(code) == std::string::npos) {
            return false;
        }
    }
    return true;
}

bool nativeByteOrder(char prefix)
{
    constexpr bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    switch (prefix) {
    case '@':
    case '=': return true;
    case '<': return little;
    case '>':
    case '!': return !little;
    default: return false;
    }
}

// The element type of a buffer format; KZ_UNDEFINED when unsupported. A
// byte-order prefix must name the host's order: the bytes are never swapped.
KZ::KZType formatType(const std::string& format, py::ssize_t item_size)
{
    if (format.empty() || format.size() > 2 || (format.size() == 2 && !nativeByteOrder(format[0]))) {
        return KZ_UNDEFINED;
    }
    switch (format.back()) {
    case 'b': return item_size == 1 ? KZ_INT8 : KZ_UNDEFINED;
    case 'B': return item_size == 1 ? KZ_UINT8 : KZ_UNDEFINED;
    case 'h': return item_size == 2 ? KZ_INT16 : KZ_UNDEFINED;
    case 'H': return item_size == 2 ? KZ_UINT16 : KZ_UNDEFINED;
    case 'i': return item_size == 4 ? KZ_INT32 : KZ_UNDEFINED;
    case 'I': return item_size == 4 ? KZ_UINT32 : KZ_UNDEFINED;
    case 'l': return item_size == 4 ? KZ_INT32 : item_size == 8 ? KZ_INT64 : KZ_UNDEFINED;
    case 'L': return item_size == 4 ? KZ_UINT32 : item_size == 8 ? KZ_UINT64 : KZ_UNDEFINED;
    case 'q': return item_size == 8 ? KZ_INT64 : KZ_UNDEFINED;
    case 'Q': return item_size == 8 ? KZ_UINT64 : KZ_UNDEFINED;
    case 'f': return item_size == 4 ? KZ_FLT : item_size == 8 ? KZ_DBL : KZ_UNDEFINED;
    case 'd': return item_size == 8 ? KZ_DBL : KZ_UNDEFINED;
    default: return KZ_UNDEFINED;
    }
}

KZ::BasicTensor typedTensor(const py::handle& obj)
{
    static const char* const tag = "numpy2Tensor";
    const py::buffer_info info = bufferRequest(obj, "numpy2Tensor: input argument must support the buffer protocol");
    const KZ::KZType type = formatType(info.format, info.itemsize);
    if (type == KZ_UNDEFINED) {
        conversionRefuse("numpy2Tensor: unsupported numpy dtype format '" + info.format + "'");
    }
    checkCContiguous(info.itemsize, info.shape, info.strides, tag);
    const KZ::BasicTensor::shape_t shape(info.shape.begin(), info.shape.end());
    KZ::BasicTensor tensor(KZ::BasicTensor::uninitialized, 0, "", shape, type);
    const uint64_t size = byteCount(info);
    if (size > 0) {
        std::memcpy(tensor.m_data, info.ptr, size);
    }
    return tensor;
}

}  // namespace

void checkCContiguous(py::ssize_t item_size, const std::vector<py::ssize_t>& extents,
                      const std::vector<py::ssize_t>& strides, const std::string& tag)
{
    py::ssize_t expected = item_size;
    for (size_t index = extents.size(); index-- > 0;) {
        if (index >= strides.size() || strides[index] != expected) {
            conversionRefuse(tag +
                             ": input buffer must be C-contiguous; use numpy.ascontiguousarray() to convert it first");
        }
        expected *= extents[index];
    }
}

void inputItemsVisit(const py::handle& obj, const std::function<void(const py::handle& item)>& visit)
{
    if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) {
        const py::sequence sequence = py::reinterpret_borrow<py::sequence>(obj);
        // The size is read each step: element conversion may run Python code.
        for (size_t index = 0; index < sequence.size(); ++index) {
            visit(sequence[index]);
        }
    } else {
        visit(obj);
    }
}

void bufferBytesVisit(const py::handle& obj, const std::string& tag,
                      const std::function<void(const void* data, uint64_t size)>& visit)
{
    const std::string refusal = tag + ": input argument should be bytes array or memoryview";
    const py::buffer_info info = bufferRequest(obj, refusal.c_str());
    // The bytes of object references (or of other non-data) would be sent as
    // if they were the input.
    if (!plainDataFormat(info.format)) {
        conversionRefuse(refusal);
    }
    checkCContiguous(info.itemsize, info.shape, info.strides, tag);
    visit(info.ptr, byteCount(info));
}

KZ::BasicTensorVector pyobject2TensorVector(const py::handle& obj)
{
    return perElement(obj, bytesTensor);
}

KZ::BasicTensorVector numpyarray2TensorVector(const py::handle& obj)
{
    return perElement(obj, typedTensor);
}

}  // namespace KZPython
