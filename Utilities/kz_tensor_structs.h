#pragma once
// The tensor container of the whole system, its element types and their names.
//
// A tensor carries an id, a name, a shape, an element type, quantisation
// parameters and a data buffer that it either owns or borrows. Tensors are
// move-only: frames and model outputs travel by move, never by copy.
//
// The field order and widths below are shared by every deliverable that
// carries the type (the core module and the runtime plug-ins), so they are fixed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

// Element types, in this fixed order; the values travel between deliverables.
enum KZType : int32_t {
    KZ_FLT = 0,
    KZ_UINT8 = 1,
    KZ_INT8 = 2,
    KZ_UINT16 = 3,
    KZ_INT16 = 4,
    KZ_INT32 = 5,
    KZ_INT64 = 6,
    KZ_DBL = 7,
    KZ_UINT32 = 8,
    KZ_UINT64 = 9,
    KZ_UNDEFINED = 10,
};

namespace KZ {

using ::KZType;

// The element type whose name equals the text exactly; KZ_UNDEFINED for any other text.
KZType String2KZType(const std::string& name);

// The name of an element type; "KZ_UNDEFINED" for every value of 10 or more (and below 0).
const char* Type2String(KZType type);

// Deleter of raw blocks obtained from the C allocator (aligned allocation among them).
// Usable as the deleter of a std::unique_ptr.
struct _AlignedDeleter {
    virtual void _free(void* block) const { std::free(block); }
    void operator()(void* block) const { _free(block); }
};

// Quantisation parameters of a tensor (BasicTensor::quant_params_t).
struct TensorQuantParams {
    struct scale_t {
        double m_scale;
        int64_t m_zero;
    };

    // Negative: one entry for the whole tensor; k >= 0: one entry per index of dimension k.
    int32_t m_axis = -1;
    std::vector<scale_t> m_scales{scale_t{1.0, 0}};

    template <typename T>
    std::vector<T> quant_scales() const
    {
        std::vector<T> result;
        result.reserve(m_scales.size());
        for (const auto& entry : m_scales) {
            result.push_back(static_cast<T>(entry.m_scale));
        }
        return result;
    }

    template <typename T>
    std::vector<T> quant_zeros() const
    {
        std::vector<T> result;
        result.reserve(m_scales.size());
        for (const auto& entry : m_scales) {
            result.push_back(static_cast<T>(entry.m_zero));
        }
        return result;
    }
};

class BasicTensor {
public:
    using shape_t = std::vector<uint64_t>;

    using quant_params_t = TensorQuantParams;

    // Storage that keeps alive a block the tensor borrows; it moves with the
    // tensor. Only memory held in separately allocated storage may be lent
    // from it (a vector's elements, a text's heap storage), never a text short
    // enough to live inside the text object, since such bytes move with it.
    // A shared holder keeps any other owner's block (a server's frame buffer,
    // which goes back to its connection when the tensor lets go).
    using data_holder_t =
        std::variant<std::monostate, std::string, std::vector<uint8_t>, std::vector<int8_t>, std::vector<uint16_t>,
                     std::vector<int16_t>, std::vector<uint32_t>, std::vector<int32_t>, std::vector<uint64_t>,
                     std::vector<int64_t>, std::vector<float>, std::vector<double>, std::shared_ptr<void>>;

    // Tag of the constructor whose owned buffer is left uninitialised, for
    // producers that overwrite every byte of it.
    struct uninitialized_t {
        explicit uninitialized_t() = default;
    };
    static constexpr uninitialized_t uninitialized{};

    // The empty tensor.
    BasicTensor() = default;

    // Allocates as alloc() does; a null external buffer gives an owned, zero-filled buffer.
    BasicTensor(int32_t id, const std::string& name, const shape_t& shape, KZType type,
                const quant_params_t& quant_params = quant_params_t(), void* external = nullptr);

    // Owns a new buffer of the type whose bytes are not initialised.
    BasicTensor(uninitialized_t, int32_t id, const std::string& name, const shape_t& shape, KZType type,
                const quant_params_t& quant_params = quant_params_t());

    BasicTensor(BasicTensor&& other) noexcept;
    BasicTensor& operator=(BasicTensor&& other) noexcept;
    BasicTensor(const BasicTensor&) = delete;
    BasicTensor& operator=(const BasicTensor&) = delete;
    ~BasicTensor();

    // Dispatches to alloc<T> with the native element of the type; does nothing
    // at all for KZ_UNDEFINED or a value outside the ten element types.
    void alloc(int32_t id, const std::string& name, const shape_t& shape, KZType type,
               const quant_params_t& quant_params, void* external);

    // Releases what the tensor owns, then stores the description; with a
    // non-null external buffer the tensor borrows it, otherwise it owns a new
    // zero-filled buffer. T is one of the ten native element types, or char
    // for a raw byte tensor (whose element type reads as KZ_UNDEFINED).
    template <typename T>
    void alloc(int32_t id, const std::string& name, const shape_t& shape, const quant_params_t& quant_params,
               T* external);

    // Releases an owned buffer and returns the tensor to the empty state; the data holder is kept.
    void dealloc() noexcept;

    KZType dataTypeGet() const;
    std::string numpyTypeGet() const;
    static std::string shapeStringGet(const shape_t& shape);

    // The data typed as T when T is the native element type; null otherwise.
    template <typename T>
    T* data()
    {
        return (m_type != nullptr && *m_type == typeid(T)) ? static_cast<T*>(m_data) : nullptr;
    }
    template <typename T>
    const T* data() const
    {
        return (m_type != nullptr && *m_type == typeid(T)) ? static_cast<const T*>(m_data) : nullptr;
    }

    // New shape and, unless KZ_UNDEFINED is given, a new element type over the
    // same bytes (reinterpreted, not converted). The byte size must not change.
    void reshapeTo(const shape_t& shape, KZType type);

    // Raises the error of reshapeTo when a tensor of `from_shape` and
    // `from_type` could not be reshaped to `to_shape` and `to_type`: lets a
    // producer refuse a size before it allocates anything.
    static void reshapeCheck(const shape_t& from_shape, KZType from_type, const shape_t& to_shape, KZType to_type);

    // Element conversion into a new tensor with its own buffer (see kz_tensor_conversions.cpp).
    BasicTensor convert(KZType type) const;
    template <typename T>
    BasicTensor convert() const;

    // In-place layout transforms of a four-dimensional tensor; each batch entry is transposed on its own.
    void NHWCToNCHW();
    void NCHWToNHWC();

    // Replaces the data by its dequantised values in a new owned buffer.
    // T_IN is one of the ten native element types; T_OUT is float. Raises
    // for a scale that quantScalesCheck refuses, whatever the tensor's size.
    template <typename T_IN, typename T_OUT>
    void dequantize();

    // Raises, naming the tensor after `error_prefix`, unless every
    // quantisation scale is finite, positive and within the float range: any
    // other scale maps the codes to zero, flips their order or makes them NaN
    // or infinite.
    void quantScalesCheck(const std::string& error_prefix) const;

    int32_t m_id = -1;
    std::string m_name;
    shape_t m_shape;
    quant_params_t m_quant_params;
    void* m_data = nullptr;
    bool m_external = false;
    uint64_t m_linear_size = 0;
    uint64_t m_elem_size = 0;
    const std::type_info* m_type = nullptr;
    data_holder_t m_data_holder;

private:
    void takeOver(BasicTensor& other) noexcept;
    template <typename T>
    void allocate(int32_t id, const std::string& name, const shape_t& shape, const quant_params_t& quant_params,
                  T* external, bool zero_fill);
};

using BasicTensorVector = std::vector<BasicTensor>;

}  // namespace KZ
