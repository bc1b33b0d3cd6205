/*
 * Gets, adopts, moves and frees the buffer behind a BasicTensor, and relabels the same bytes with
 * another shape or element type. One table indexed by KZType ties each element type to its names,
 * size and type_info, and the conversions between enum, string and C++ type read it. Constructors
 * that take a shape end in allocate, which empties the tensor through dealloc before it fills the
 * fields. A tensor stores its type as a type_info pointer, null when empty, and dataTypeGet turns
 * that back into a KZType. Ownership rests on m_external: only a buffer allocated here is ever
 * deleted.
 */
#include "Utilities/kz_tensor_structs.h"

#include <new>
#include <utility>

#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_tensor_type_traits.h"

namespace KZ {

namespace {

struct TypeRow {
    const char* name;
    const char* numpy_name;
    uint64_t size;
    const std::type_info* identity;
};

// Indexed by KZType value.
const TypeRow g_type_rows[] = {
    {"KZ_FLT", "float32", 4, &typeid(float)},     {"KZ_UINT8", "uint8", 1, &typeid(uint8_t)},
    {"KZ_INT8", "int8", 1, &typeid(int8_t)},      {"KZ_UINT16", "uint16", 2, &typeid(uint16_t)},
    {"KZ_INT16", "int16", 2, &typeid(int16_t)},   {"KZ_INT32", "int32", 4, &typeid(int32_t)},
    {"KZ_INT64", "int64", 8, &typeid(int64_t)},   {"KZ_DBL", "float64", 8, &typeid(double)},
    {"KZ_UINT32", "uint32", 4, &typeid(uint32_t)}, {"KZ_UINT64", "uint64", 8, &typeid(uint64_t)},
};
constexpr int32_t g_type_count = static_cast<int32_t>(sizeof(g_type_rows) / sizeof(g_type_rows[0]));
// This catches a missing or extra row but not two swapped ones: the row order must follow the
// enum, because an index is cast straight to KZType and back.
static_assert(g_type_count == KZ_UNDEFINED, "one row per element type");

// Guards each lookup by enum value. KZ_UNDEFINED equals the row count, so it falls just past the
// last row.
bool isElementType(KZType type)
{
    return type >= 0 && type < g_type_count;
}

// Element count and byte size of a shape of an element type; false when either overflows.
bool byteSize(const BasicTensor::shape_t& shape, uint64_t elem_size, uint64_t& count, uint64_t& bytes)
{
    // If the element count overflows, the second multiplication is skipped and `bytes` keeps the
    // caller's value; if the second one overflows, `bytes` holds a wrapped number. Use it only
    // after a true result.
    return tensor_detail::elementCount(shape, count) && !__builtin_mul_overflow(count, elem_size, &bytes);
}

// Callers go straight on to commit or accept the reshape after this call, so it must not return.
// `to_fits` decides whether `to_bytes` is a real size that can be printed.
[[noreturn]] void reshapeError(const BasicTensor::shape_t& from_shape, KZType from_type, uint64_t from_bytes,
                               const BasicTensor::shape_t& to_shape, KZType to_type, bool to_fits, uint64_t to_bytes)
{
    KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                 "Cannot reshape the tensor: incompatible linear sizes. Original linear size of shape " +
                     BasicTensor::shapeStringGet(from_shape) + " of type " + Type2String(from_type) + " is " +
                     std::to_string(from_bytes) + ", while the linear size after reshaping to shape " +
                     BasicTensor::shapeStringGet(to_shape) + " of type " + Type2String(to_type) + " is " +
                     (to_fits ? std::to_string(to_bytes) : std::string("too large")));
}

}  // namespace

namespace tensor_detail {

bool elementCount(const BasicTensor::shape_t& shape, uint64_t& count)
{
    // Starting at one makes an empty shape count as one element, while {2, 0, 3} counts as none.
    count = 1;
    for (const uint64_t dimension : shape) {
        if (__builtin_mul_overflow(count, dimension, &count)) {
            return false;
        }
    }
    return true;
}

// Gives 0 for KZ_UNDEFINED, so a caller that divides by the size or allocates with it has to rule
// that type out first.
uint64_t elementSize(KZType type)
{
    return isElementType(type) ? g_type_rows[type].size : 0;
}

}  // namespace tensor_detail

// Matches the enum spelling exactly: "KZ_FLT" is found, while the numpy name "float32" gives
// KZ_UNDEFINED.
KZType String2KZType(const std::string& name)
{
    for (int32_t index = 0; index < g_type_count; ++index) {
        if (name == g_type_rows[index].name) {
            return static_cast<KZType>(index);
        }
    }
    return KZ_UNDEFINED;
}

// The result is a string literal, so it stays valid for the whole run and must not be freed.
const char* Type2String(KZType type)
{
    return isElementType(type) ? g_type_rows[type].name : "KZ_UNDEFINED";
}

BasicTensor::BasicTensor(int32_t id, const std::string& name, const shape_t& shape, KZType type,
                         const quant_params_t& quant_params, void* external)
{
    alloc(id, name, shape, type, quant_params, external);
}

BasicTensor::BasicTensor(uninitialized_t, int32_t id, const std::string& name, const shape_t& shape, KZType type,
                         const quant_params_t& quant_params)
{
    tensor_detail::visitKZType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // Calls allocate directly because alloc would zero the buffer. The elements are
        // indeterminate until the caller writes them, so none may be read before that.
        allocate<T>(id, name, shape, quant_params, nullptr, false);
    });
}

BasicTensor::BasicTensor(BasicTensor&& other) noexcept
{
    takeOver(other);
}

BasicTensor& BasicTensor::operator=(BasicTensor&& other) noexcept
{
    // A self-move must keep the data: releasing first would free what we then take over.
    if (this != &other) {
        // takeOver overwrites m_data without freeing it, so the old buffer has to go first.
        dealloc();
        takeOver(other);
    }
    return *this;
}

BasicTensor::~BasicTensor()
{
    dealloc();
}

// Expects this tensor to own no buffer. Afterwards `other` is as empty as after dealloc, so its
// destructor frees nothing and the buffer has one owner.
void BasicTensor::takeOver(BasicTensor& other) noexcept
{
    m_id = std::exchange(other.m_id, -1);
    m_name = std::move(other.m_name);
    // A moved-from string or vector is valid but its content is unspecified, hence the explicit
    // clears.
    other.m_name.clear();
    m_shape = std::move(other.m_shape);
    other.m_shape.clear();
    m_quant_params.m_axis = std::exchange(other.m_quant_params.m_axis, -1);
    m_quant_params.m_scales = std::move(other.m_quant_params.m_scales);
    other.m_quant_params.m_scales.clear();
    m_data = std::exchange(other.m_data, nullptr);
    m_external = std::exchange(other.m_external, false);
    m_linear_size = std::exchange(other.m_linear_size, 0);
    m_elem_size = std::exchange(other.m_elem_size, 0);
    m_type = std::exchange(other.m_type, nullptr);
    m_data_holder = std::move(other.m_data_holder);
    // Moving from a variant leaves its alternative in place, so the holder is reset by hand.
    other.m_data_holder.emplace<std::monostate>();
}

void BasicTensor::alloc(int32_t id, const std::string& name, const shape_t& shape, KZType type,
                        const quant_params_t& quant_params, void* external)
{
    tensor_detail::visitKZType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        alloc<T>(id, name, shape, quant_params, static_cast<T*>(external));
    });
}

template <typename T>
void BasicTensor::alloc(int32_t id, const std::string& name, const shape_t& shape, const quant_params_t& quant_params,
                        T* external)
{
    allocate<T>(id, name, shape, quant_params, external, true);
}

// A null `external` means the tensor allocates and owns its bytes. Otherwise it adopts the pointer
// without copying or zeroing, so that memory must hold the whole shape and outlive its use here.
// If the size overflows or the allocation fails, the exception leaves the tensor empty, since the
// fields are set last.
template <typename T>
void BasicTensor::allocate(int32_t id, const std::string& name, const shape_t& shape,
                           const quant_params_t& quant_params, T* external, bool zero_fill)
{
    // Copies first: the arguments may refer to this tensor's own fields, which dealloc clears.
    std::string new_name = name;
    shape_t new_shape = shape;
    quant_params_t new_quant_params = quant_params;

    dealloc();

    uint64_t count = 0;
    uint64_t bytes = 0;
    if (!tensor_detail::elementCount(new_shape, count) || __builtin_mul_overflow(count, sizeof(T), &bytes)) {
        throw std::bad_array_new_length();
    }

    if (external != nullptr) {
        m_data = external;
        m_external = true;
    } else {
        // The trailing parentheses zero the bytes. A shape with a zero dimension still yields a
        // non-null pointer that dealloc has to delete. A new array of unsigned char is aligned for
        // any ordinary element type that fits in it.
        m_data = zero_fill ? new unsigned char[bytes]() : new unsigned char[bytes];
        m_external = false;
    }
    m_id = id;
    m_name = std::move(new_name);
    m_shape = std::move(new_shape);
    m_quant_params = std::move(new_quant_params);
    m_linear_size = count;
    m_elem_size = sizeof(T);
    m_type = &typeid(T);
}

// The template body lives here, so other source files can link only to the types listed. A new
// element type needs a line here besides its table row. char is distinct from int8_t and uint8_t
// and has no row, so such a tensor reports KZ_UNDEFINED.
template void BasicTensor::alloc<char>(int32_t, const std::string&, const shape_t&, const quant_params_t&, char*);
template void BasicTensor::alloc<float>(int32_t, const std::string&, const shape_t&, const quant_params_t&, float*);
template void BasicTensor::alloc<uint8_t>(int32_t, const std::string&, const shape_t&, const quant_params_t&,
                                          uint8_t*);
template void BasicTensor::alloc<int8_t>(int32_t, const std::string&, const shape_t&, const quant_params_t&, int8_t*);
template void BasicTensor::alloc<uint16_t>(int32_t, const std::string&, const shape_t&, const quant_params_t&,
                                           uint16_t*);
template void BasicTensor::alloc<int16_t>(int32_t, const std::string&, const shape_t&, const quant_params_t&,
                                          int16_t*);
template void BasicTensor::alloc<int32_t>(int32_t, const std::string&, const shape_t&, const quant_params_t&,
                                          int32_t*);
template void BasicTensor::alloc<int64_t>(int32_t, const std::string&, const shape_t&, const quant_params_t&,
                                          int64_t*);
template void BasicTensor::alloc<double>(int32_t, const std::string&, const shape_t&, const quant_params_t&, double*);
template void BasicTensor::alloc<uint32_t>(int32_t, const std::string&, const shape_t&, const quant_params_t&,
                                           uint32_t*);
template void BasicTensor::alloc<uint64_t>(int32_t, const std::string&, const shape_t&, const quant_params_t&,
                                           uint64_t*);

// Can be called repeatedly: the pointer is null after the first call. External memory is merely
// forgotten.
void BasicTensor::dealloc() noexcept
{
    if (m_data != nullptr && !m_external) {
        // Owned buffers are always byte arrays, whatever element type they hold now.
        delete[] static_cast<unsigned char*>(m_data);
    }
    m_data = nullptr;
    m_external = false;
    m_id = -1;
    m_name.clear();
    m_shape.clear();
    m_quant_params = quant_params_t();
    m_linear_size = 0;
    m_elem_size = 0;
    m_type = nullptr;
}

KZType BasicTensor::dataTypeGet() const
{
    if (m_type != nullptr) {
        for (int32_t index = 0; index < g_type_count; ++index) {
            // Compares the type_info objects, not their addresses, since one type may have several
            // such objects across shared libraries.
            if (*m_type == *g_type_rows[index].identity) {
                return static_cast<KZType>(index);
            }
        }
    }
    return KZ_UNDEFINED;
}

std::string BasicTensor::numpyTypeGet() const
{
    const KZType type = dataTypeGet();
    return isElementType(type) ? g_type_rows[type].numpy_name : "void";
}

std::string BasicTensor::shapeStringGet(const shape_t& shape)
{
    // {1, 224, 224, 3} becomes "1x224x224x3", and an empty shape gives an empty string.
    std::string text;
    for (size_t index = 0; index < shape.size(); ++index) {
        if (index > 0) {
            text += 'x';
        }
        text += std::to_string(shape[index]);
    }
    return text;
}

// Changes the view, not the data: the buffer and the quantisation parameters stay. Byte totals
// must agree, not element counts, so {2, 8} of uint8 (16 bytes) can become {4} of float.
// KZ_UNDEFINED keeps the current type, which fails for a tensor that has none.
void BasicTensor::reshapeTo(const shape_t& shape, KZType type)
{
    const KZType current_type = dataTypeGet();
    const KZType target_type = type == KZ_UNDEFINED ? current_type : type;
    if (!isElementType(target_type)) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Unsupported data type");
    }

    const uint64_t current_bytes = m_linear_size * m_elem_size;
    const uint64_t target_elem_size = tensor_detail::elementSize(target_type);
    uint64_t count = 0;
    uint64_t bytes = 0;
    const bool fits = byteSize(shape, target_elem_size, count, bytes);
    if (!fits || bytes != current_bytes) {
        reshapeError(m_shape, current_type, current_bytes, shape, target_type, fits, bytes);
    }

    // Nothing is assigned before this point, so a refused reshape leaves the tensor as it was.
    m_shape = shape;
    m_linear_size = count;
    m_elem_size = target_elem_size;
    m_type = g_type_rows[target_type].identity;
}

// Applies reshapeTo's rule to two descriptions, without reading a tensor's fields. An undefined
// `to_type` means `from_type`, which itself must be a known element type.
void BasicTensor::reshapeCheck(const shape_t& from_shape, KZType from_type, const shape_t& to_shape, KZType to_type)
{
    const KZType target_type = to_type == KZ_UNDEFINED ? from_type : to_type;
    if (!isElementType(from_type) || !isElementType(target_type)) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Unsupported data type");
    }
    // Only the byte totals matter here; `count` is a throwaway output that both calls overwrite.
    uint64_t count = 0;
    uint64_t from_bytes = 0;
    uint64_t to_bytes = 0;
    const bool from_fits = byteSize(from_shape, tensor_detail::elementSize(from_type), count, from_bytes);
    const bool to_fits = byteSize(to_shape, tensor_detail::elementSize(target_type), count, to_bytes);
    if (!from_fits || !to_fits || from_bytes != to_bytes) {
        reshapeError(from_shape, from_type, from_bytes, to_shape, target_type, to_fits, to_bytes);
    }
}

}  // namespace KZ
