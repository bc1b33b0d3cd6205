#pragma once
// Compile-time mapping between KZType values and their native element types,
// shared by the tensor container and its conversions.

#include <cstdint>

#include "Utilities/kz_tensor_structs.h"

namespace KZ {
namespace tensor_detail {

template <typename T>
struct TypeTag {
    using type = T;
};

// The KZType of a native element type (KZ_UNDEFINED for any other type, such as char).
template <typename T>
struct KZTypeOf {
    static constexpr KZType value = KZ_UNDEFINED;
};
#define KZ_DEFINE_TYPE_OF(NATIVE, ENUMERATOR)           \
    template <>                                         \
    struct KZTypeOf<NATIVE> {                           \
        static constexpr KZType value = ENUMERATOR;     \
    };
KZ_DEFINE_TYPE_OF(float, KZ_FLT)
KZ_DEFINE_TYPE_OF(uint8_t, KZ_UINT8)
KZ_DEFINE_TYPE_OF(int8_t, KZ_INT8)
KZ_DEFINE_TYPE_OF(uint16_t, KZ_UINT16)
KZ_DEFINE_TYPE_OF(int16_t, KZ_INT16)
KZ_DEFINE_TYPE_OF(int32_t, KZ_INT32)
KZ_DEFINE_TYPE_OF(int64_t, KZ_INT64)
KZ_DEFINE_TYPE_OF(double, KZ_DBL)
KZ_DEFINE_TYPE_OF(uint32_t, KZ_UINT32)
KZ_DEFINE_TYPE_OF(uint64_t, KZ_UINT64)
#undef KZ_DEFINE_TYPE_OF

// Calls visitor(TypeTag<T>{}) with the native element type of `type`;
// returns false, calling nothing, for KZ_UNDEFINED and values outside the ten.
template <typename Visitor>
bool visitKZType(KZType type, Visitor&& visitor)
{
    switch (type) {
    case KZ_FLT: visitor(TypeTag<float>{}); return true;
    case KZ_UINT8: visitor(TypeTag<uint8_t>{}); return true;
    case KZ_INT8: visitor(TypeTag<int8_t>{}); return true;
    case KZ_UINT16: visitor(TypeTag<uint16_t>{}); return true;
    case KZ_INT16: visitor(TypeTag<int16_t>{}); return true;
    case KZ_INT32: visitor(TypeTag<int32_t>{}); return true;
    case KZ_INT64: visitor(TypeTag<int64_t>{}); return true;
    case KZ_DBL: visitor(TypeTag<double>{}); return true;
    case KZ_UINT32: visitor(TypeTag<uint32_t>{}); return true;
    case KZ_UINT64: visitor(TypeTag<uint64_t>{}); return true;
    default: return false;
    }
}

// Product of the dimensions (1 for an empty shape); false when it overflows 64 bits.
bool elementCount(const BasicTensor::shape_t& shape, uint64_t& count);

// Element size in bytes of one of the ten element types; 0 for any other value.
uint64_t elementSize(KZType type);

}  // namespace tensor_detail
}  // namespace KZ
