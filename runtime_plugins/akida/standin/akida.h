#pragma once
// Class interface of the Akida device library (libakida.so.2), namespace
// akida. This build has no Akida hardware: the library behind this header is
// a stand-in that simulates devices, programming and inference from a
// scenario (see akida_standin_controls.h) and from model files of its own:
//
// Model file: one JSON object
//   "valid"        bool, default true: false gives an invalid program
//   "input_dims"   list of dimensions, default [] (none: no input dims)
//   "outputs"      list of {"dims": [...], "type": "float32" | "uint8" | "int8"
//                  | "int16" | "int32", "dense": bool (default true)}
//   "latency_ms"   time one inference takes, default 0
//   "program_error" text: programming raises it
//   "fail_input_prefix" text: inference of an input whose bytes begin with it
//                  raises "Akida: inference failed on a marked input"
// A file that is not such JSON programs as an invalid program.
//
// Inference: element j of output k holds v = (x[j mod N] * (k + 1) + j) mod 256,
// x being the first input's elements read as integers (floats rounded down)
// and N its element count; the value is stored as v for uint8, int16 and
// int32, v - 128 for int8 and v / 2 for float32.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#define AKIDA_API __attribute__((visibility("default")))

namespace akida {

// Hardware version: vendor, product, major and minor revision, one byte each.
struct AKIDA_API HwVersion {
    uint8_t vendor_id = 0;
    uint8_t product_id = 0;
    uint8_t major_rev = 0;
    uint8_t minor_rev = 0;
};

// Element types of tensors, in this fixed order from 0.
enum class TensorType : int32_t { int32, float32, uint8, int16, int8, int4, int2, uint4, uint2, bit };

// Order of the elements in memory; only row-major (0) is simulated.
enum class Layout : int32_t { row_major = 0, col_major = 1 };

using Shape = std::vector<uint32_t>;

class AKIDA_API Tensor {
public:
    virtual ~Tensor();
    virtual TensorType type() const = 0;
    virtual const Shape& dimensions() const = 0;
};
using TensorConstPtr = std::shared_ptr<const Tensor>;

// A tensor that stores every element.
class AKIDA_API Dense : public Tensor {
public:
    // A tensor over memory the caller keeps alive and unchanged while the
    // tensor is used; nothing is copied.
    static std::shared_ptr<const Dense> create_view(const char* data, TensorType type, const Shape& shape,
                                                    Layout layout);
    virtual const char* buffer() const = 0;
    virtual size_t buffer_size() const = 0;  // bytes
};
using DenseConstPtr = std::shared_ptr<const Dense>;

namespace conversion {
// The tensor as a dense one; null when it is not dense.
AKIDA_API DenseConstPtr as_dense(const TensorConstPtr& tensor);
}  // namespace conversion

// One device as the system lists it.
class AKIDA_API Device {
public:
    virtual ~Device();
    virtual HwVersion version() const = 0;
    virtual const char* desc() const = 0;
};

// How a device is reached.
class AKIDA_API HardwareDriver {
public:
    virtual ~HardwareDriver();
    virtual const char* desc() const = 0;
};

// What programming a model reported.
class AKIDA_API ProgramInfo {
public:
    bool is_valid() const { return m_valid; }
    const std::vector<uint32_t>& input_dims() const { return m_input_dims; }
    const std::vector<uint32_t>& output_dims() const { return m_output_dims; }
    HwVersion device_version() const { return m_device_version; }
    uint32_t number_of_passes() const { return m_passes; }
    uint32_t number_of_descriptors_per_pass() const { return m_descriptors_per_pass; }
    uint64_t program_data_required_memory() const { return m_program_memory; }
    uint64_t fnp2_required_memory() const { return m_fnp2_memory; }
    bool input_is_dense() const { return m_input_dense; }
    bool output_is_dense() const { return m_output_dense; }
    bool activation_enabled() const { return m_activation; }
    bool can_learn() const { return m_can_learn; }

    bool m_valid = false;
    std::vector<uint32_t> m_input_dims;
    std::vector<uint32_t> m_output_dims;
    HwVersion m_device_version;
    uint32_t m_passes = 0;
    uint32_t m_descriptors_per_pass = 0;
    uint64_t m_program_memory = 0;
    uint64_t m_fnp2_memory = 0;
    bool m_input_dense = true;
    bool m_output_dense = true;
    bool m_activation = false;
    bool m_can_learn = false;
};

// A device opened for programming and inference.
class AKIDA_API HardwareDevice : public Device {
public:
    // Null when the device cannot be opened.
    static std::shared_ptr<HardwareDevice> create(const HardwareDriver* driver);

    // Programs a model (the bytes of its file) into the device.
    virtual ProgramInfo program(const uint8_t* data, size_t size) = 0;
    // Sets how many frames the device runs at once and in how many queues.
    virtual void set_batch_size(uint32_t batch_size, uint32_t queues) = 0;
    // Runs the programmed model on the inputs; raises on device failure.
    virtual std::vector<TensorConstPtr> predict(const std::vector<TensorConstPtr>& inputs) = 0;
};

AKIDA_API std::vector<std::shared_ptr<HardwareDriver>> get_drivers();
AKIDA_API HwVersion read_hw_version(const HardwareDriver& driver);
AKIDA_API std::vector<std::shared_ptr<Device>> get_devices();
// The library's version text.
AKIDA_API const char* version();

}  // namespace akida
