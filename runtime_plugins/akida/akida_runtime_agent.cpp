/*
 * Runs inference on one Akida device per agent: Configure reads the model file, picks a driver by
 * architecture and mask and opens its device, and Forward converts the inputs, predicts and copies
 * the results out. Programming waits until Forward, which compares the process-wide record for the
 * driver position with the agent's own path, so agents that share a device can displace each
 * other's models and reload them. One mutex per agent guards the device, the program info and the
 * dimensions. Configure must succeed before Forward, and the dimensions that inputs are checked
 * against exist only after ProgramDevice has run.
 */
#include "runtime_plugins/akida/akida_runtime_agent.h"

#include <cstring>
#include <sstream>

#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_model_parameters.h"
#include "runtime_plugins/akida/akida_arch_names.h"
#include "runtime_plugins/akida/akida_model_hash_manager.h"
#include "runtime_plugins/akida/akida_trace.h"
#include "runtime_plugins/include/kz_vendor_library_use.h"

// Every failure of the agent carries this prefix.
#define AKIDA_ERROR(id, message) KZ_ERROR_ADD(ERROR, (id), std::string("Akida Runtime Agent: ") + (message))

namespace KZ {

namespace {

using akida_names::tensorTypeName;
using akida_names::to_arch_string;

// The library's drivers, fetched once and kept while the plug-in is loaded.
const std::vector<std::shared_ptr<akida::HardwareDriver>>& akidaDrivers()
{
    KZ_TRACE_SCOPE(DozorEraroraVezad, KZTrace::lvlDetailed, "DozorEraroraVezad::getAkidaDriversSingleton");
    // Initialised once even when first calls coincide; if get_drivers throws, the static stays
    // unset and the next call tries again, while an empty list is kept. Positions in this vector
    // do not change afterwards, which the keys of the hash manager depend on.
    static const std::vector<std::shared_ptr<akida::HardwareDriver>> drivers = akida::get_drivers();
    return drivers;
}

// Puts the separator before each element but the first: {28, 28, 1} gives "28, 28, 1", and an
// empty list gives an empty text. It is a template because the library's dimensions are uint32_t
// and the agent's are size_t.
template <typename Number>
std::string dimsText(const std::vector<Number>& dims)
{
    std::ostringstream text;
    for (size_t i = 0; i < dims.size(); ++i) {
        text << (i == 0 ? "" : ", ") << dims[i];
    }
    return text.str();
}

const char* yesNo(bool value)
{
    return value ? "Yes" : "No";
}

// Pairs a type of the core with the library's; size is the bytes of one element, the factor
// to_akida_tensor starts its byte count from.
struct ElementType {
    KZType kz_type;
    akida::TensorType akida_type;
    size_t size;
};

// Both lookups read this table, so a row opens a type for inputs and outputs alike. An int16 or
// int32 output has no row and ends as an error in to_kz_tensor.
constexpr ElementType element_types[] = {
    {KZ_UINT8, akida::TensorType::uint8, 1},
    {KZ_INT8, akida::TensorType::int8, 1},
    {KZ_FLT, akida::TensorType::float32, 4},
};

// Null for a type without a row, which the caller must test before use; otherwise a pointer into
// the static table, which nobody frees.
const ElementType* elementTypeOf(KZType type)
{
    for (const ElementType& known : element_types) {
        if (known.kz_type == type) {
            return &known;
        }
    }
    return nullptr;
}

const ElementType* elementTypeOf(akida::TensorType type)
{
    for (const ElementType& known : element_types) {
        if (known.akida_type == type) {
            return &known;
        }
    }
    return nullptr;
}

}  // namespace

DozorEraroraVezadImpl::DozorEraroraVezadImpl(std::string model_path) : m_model_path(std::move(model_path)) {}

// Destroying the members drops this agent's hold on the device. The hash manager's entry for the
// driver position is not cleared here.
DozorEraroraVezadImpl::~DozorEraroraVezadImpl()
{
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlBasic, "DozorEraroraVezad::DozorEraroraVezadImplDestructor",
                          "DozorEraroraVezadImpl destructor called for model: %s", m_model_path.c_str());
}

// Reading the file, scanning the drivers and opening the device happen in local variables before
// the mutex is taken, so an error on the way leaves the earlier device and model bytes usable.
// Nothing is programmed yet.
void DozorEraroraVezadImpl::Configure(const ModelParamsReadAccess& params)
{
    KZ_TRACE_SCOPE(DozorEraroraVezad, KZTrace::lvlBasic, "DozorEraroraVezad::Configure");
    // It opens a device of the library.
    vendorLibraryStateUse();
    std::vector<uint8_t> model_data = FileHelper::file2vector<uint8_t>(m_model_path);
    const std::string architecture = params.DeviceType_get(0);
    const uint64_t mask = params.DeviceMask_get(0);
    // The position of the lowest set bit: mask 4 (binary 100) gives 2, mask 6 (binary 110) gives
    // 1. Zero is handled apart because __builtin_ctzll is undefined for it; it selects the first
    // device.
    const size_t device_index = mask == 0 ? 0 : static_cast<size_t>(__builtin_ctzll(mask));

    const auto& drivers = akidaDrivers();
    if (drivers.empty()) {
        AKIDA_ERROR(ERR_OPERATION_FAILED, "Configure(): No hardware drivers available.");
    }
    // Holds positions in the full driver list, so that the index from the mask counts only devices
    // of the requested architecture. With matches at positions 1 and 3, device_index 1 leads to
    // driver position 3.
    std::vector<size_t> matching;
    for (size_t position = 0; position < drivers.size(); ++position) {
        const akida::HardwareDriver& driver = *drivers[position];
        if (to_arch_string(akida::read_hw_version(driver), driver.desc()) == architecture) {
            matching.push_back(position);
        }
    }
    if (matching.empty()) {
        AKIDA_ERROR(ERR_DEVICE_NOT_FOUND, "No devices found matching requested architecture: " + architecture);
    }
    // Mask 8 gives index 3, which is refused when only two devices match; without the check the
    // lookup in matching would read past its end.
    if (device_index >= matching.size()) {
        AKIDA_ERROR(ERR_CONSTRAINTS_NOT_MET, "Requested device index " + std::to_string(device_index) +
                                                 " is out of range (only " + std::to_string(matching.size()) +
                                                 " device(s) found)");
    }
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlDetailed, "DozorEraroraVezad::DeviceFound",
                          "Found requested device for index: %zu", device_index);

    const size_t driver_position = matching[device_index];
    const akida::HardwareDriver& driver = *drivers[driver_position];
    // The library gets a raw pointer; the static driver list keeps the driver behind it alive.
    std::shared_ptr<akida::HardwareDevice> device = akida::HardwareDevice::create(&driver);
    if (!device) {
        AKIDA_ERROR(ERR_OPERATION_FAILED, "Configure(): Failed to create HardwareDevice.");
    }
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlDetailed, "DozorEraroraVezad::DeviceCreated",
                          "Created hardware device for: %s", driver.desc());

    // Only a Configure that succeeded replaces what an earlier one chose.
    const std::lock_guard<std::mutex> guard(m_mutex);
    m_model_data = std::move(model_data);
    m_device = std::move(device);
    m_device_index = device_index;
    m_driver_position = driver_position;
    // Makes the next Forward program the device even if the manager already lists this path for
    // it: the file may hold new bytes under the same path, which a comparison of paths cannot
    // notice.
    m_programmed = false;
}

// Called with m_mutex held.
void DozorEraroraVezadImpl::ProgramDevice()
{
    KZ_TRACE_SCOPE(DozorEraroraVezad, KZTrace::lvlBasic, "DozorEraroraVezad::ProgramDevice");
    // Whatever the device held is gone once programming starts: until it
    // succeeds, no agent may take the device for holding its model.
    AkidaModelHashManager::instance().modelSet(m_driver_position, std::string());
    // If programming throws below, the next Forward starts over instead of predicting with a
    // half-finished setup.
    m_programmed = false;
    {
        KZ_TRACE_SCOPE(DozorEraroraVezad, KZTrace::lvlBasic, "DozorEraroraVezad::LoadModelOntoDevice");
        m_program_info = m_device->program(m_model_data.data(), m_model_data.size());
    }
    // The library reports an unusable model through the returned info rather than by a null or an
    // exception, so this has to be asked before the dimensions are read.
    if (!m_program_info.is_valid()) {
        AKIDA_ERROR(ERR_LOAD_MODEL_FAILED, "Configure(): Failed to load the model onto the device!");
    }
    const std::vector<uint32_t>& input_dims = m_program_info.input_dims();
    const std::vector<uint32_t>& output_dims = m_program_info.output_dims();
    // Without this check n would be 0 in to_akida_tensor, whose rank test would then let a tensor
    // of shape [1] through.
    if (input_dims.empty()) {
        AKIDA_ERROR(ERR_LOAD_MODEL_FAILED,
                    "ProgramDevice(): Failed to extract model input dimensions after loading model");
    }
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlDetailed, "DozorEraroraVezad::InputDimensions",
                          "Akida model input_dims(): [%s]", dimsText(input_dims).c_str());
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlDetailed, "DozorEraroraVezad::OutputDimensions",
                          "Akida model output_dims(): [%s]", dimsText(output_dims).c_str());
    const akida::HwVersion version = m_program_info.device_version();
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlFull, "DozorEraroraVezad::ProgramDeviceVersion",
                          "Device version: %u.%u.%u.%u", unsigned(version.vendor_id), unsigned(version.product_id),
                          unsigned(version.major_rev), unsigned(version.minor_rev));

    // Copied only after the checks above, and widened to size_t, the type in which to_akida_tensor
    // multiplies the byte count.
    m_input_dims.assign(input_dims.begin(), input_dims.end());
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlDetailed, "DozorEraroraVezad::ProgramInputDimensions",
                          "Input dimensions: [%s]", dimsText(m_input_dims).c_str());
    m_output_dims.assign(output_dims.begin(), output_dims.end());
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlDetailed, "DozorEraroraVezad::ProgramOutputDimensions",
                          "Output dimensions: [%s]", dimsText(m_output_dims).c_str());

    const akida::ProgramInfo& info = m_program_info;
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlFull, "DozorEraroraVezad::ProgramDensityInfoInput",
                          "Input is dense: %s", yesNo(info.input_is_dense()));
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlFull, "DozorEraroraVezad::ProgramDensityInfoOutput",
                          "Output is dense: %s", yesNo(info.output_is_dense()));
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlFull, "DozorEraroraVezad::ProgramActivationInfo",
                          "Activation enabled: %s", yesNo(info.activation_enabled()));
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlFull, "DozorEraroraVezad::ProgramLearningInfo",
                          "Can learn: %s", yesNo(info.can_learn()));
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlFull, "DozorEraroraVezad::ProgramPasses",
                          "Number of program passes: %llu", static_cast<unsigned long long>(info.number_of_passes()));
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlFull, "DozorEraroraVezad::ProgramDescriptors",
                          "Number of descriptors per pass: %llu",
                          static_cast<unsigned long long>(info.number_of_descriptors_per_pass()));
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlFull, "DozorEraroraVezad::ProgramMemory",
                          "Program data required memory: %llu bytes",
                          static_cast<unsigned long long>(info.program_data_required_memory()));
    KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlFull, "DozorEraroraVezad::ProgramFnp2Memory",
                          "FNP2 required memory: %llu bytes",
                          static_cast<unsigned long long>(info.fnp2_required_memory()));

    // One frame in one queue, in line with to_akida_tensor, which accepts no batch dimension other
    // than 1. It comes before the two records below, so an exception here leaves the device listed
    // as holding no model.
    m_device->set_batch_size(1, 1);
    AkidaModelHashManager::instance().modelSet(m_driver_position, m_model_path);
    m_programmed = true;
}

// The mutex is held through programming, inference and copying, so a concurrent Configure cannot
// exchange the device or the dimensions midway. The inputs are read through the reference and not
// moved from, as the library's views point into their memory. No timing is written.
BasicTensorVector DozorEraroraVezadImpl::Forward(BasicTensorVector&& inputs, json* /*timing*/)
{
    KZ_TRACE_SCOPE(DozorEraroraVezad, KZTrace::lvlBasic, "DozorEraroraVezad::Forward");
    // Precedes the lock, so a process that is refused here does not wait on a mutex whose state a
    // fork copied as it was.
    vendorLibraryStateUse();
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_device) {
        AKIDA_ERROR(ERR_OPERATION_FAILED, "Forward(): no device; Configure() has not succeeded.");
    }
    {
        KZ_TRACE_SCOPE(DozorEraroraVezad, KZTrace::lvlDetailed, "DozorEraroraVezad::CheckModelHash");
        // Paths are compared, not contents. If agent A programmed "a" at position 0 and agent B
        // then programmed "b" there, A finds "b" on its next Forward and reloads.
        const bool mismatch = AkidaModelHashManager::instance().modelGet(m_driver_position) != m_model_path;
        if (mismatch) {
            KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlBasic, "DozorEraroraVezad::ModelHashMismatch", "%s",
                                  "Model hash mismatch detected. Reloading the model.");
        }
        // Both conditions are needed: a second agent with the same path sees no mismatch, yet has
        // no input dimensions until it has programmed the device itself.
        if (mismatch || !m_programmed) {
            ProgramDevice();
        }
    }

    // These tensors own no element data. The inputs must stay alive and unchanged until predict
    // has returned.
    std::vector<akida::TensorConstPtr> akida_inputs;
    {
        KZ_TRACE_SCOPE(DozorEraroraVezad, KZTrace::lvlFull, "DozorEraroraVezad::ConvertInputs");
        for (const BasicTensor& input : inputs) {
            akida_inputs.push_back(to_akida_tensor(input));
        }
    }
    std::vector<akida::TensorConstPtr> akida_outputs;
    {
        KZ_TRACE_SCOPE(DozorEraroraVezad, KZTrace::lvlDetailed, "DozorEraroraVezad::RunPrediction");
        akida_outputs = m_device->predict(akida_inputs);
    }
    BasicTensorVector outputs;
    KZ_TRACE_SCOPE(DozorEraroraVezad, KZTrace::lvlFull, "DozorEraroraVezad::ProcessOutputs");
    for (size_t k = 0; k < akida_outputs.size(); ++k) {
        // An output that is not dense has no buffer with every element to copy from, so it ends
        // the call with an error and no partial result is returned.
        const akida::DenseConstPtr dense = akida::conversion::as_dense(akida_outputs[k]);
        if (!dense) {
            AKIDA_ERROR(ERR_OPERATION_FAILED, "Forward(): Failed to convert Akida output tensor at index " +
                                                  std::to_string(k) + " to Dense.");
        }
        // The bytes are copied while dense still holds the library's buffer, so the returned
        // tensors outlive akida_outputs.
        outputs.push_back(to_kz_tensor(*dense, static_cast<int32_t>(k)));
    }
    return outputs;
}

// Checks type, rank, dimensions and byte count in that order, then wraps the caller's memory. With
// input dimensions [28, 28, 1], the shapes [28, 28, 1] and [1, 28, 28, 1] pass, [2, 28, 28, 1]
// fails on its batch and [28, 28] on its rank. Expects m_mutex to be held and ProgramDevice to
// have filled m_input_dims.
akida::TensorConstPtr DozorEraroraVezadImpl::to_akida_tensor(const BasicTensor& tensor) const
{
    KZ_TRACE_SCOPE(DozorEraroraVezad, KZTrace::lvlDetailed, "DozorEraroraVezad::to_akida_tensor");
    const ElementType* type = elementTypeOf(tensor.dataTypeGet());
    if (type == nullptr) {
        AKIDA_ERROR(ERR_INCORRECT_VALUE, std::string("to_akida_tensor(): Unsupported KZ tensor data type: ") +
                                             (tensor.m_type != nullptr ? tensor.m_type->name() : typeid(void).name()));
    }
    const size_t n = m_input_dims.size();
    // A copy, because a leading batch dimension is erased from it below while the tensor itself
    // stays as it is.
    BasicTensor::shape_t shape = tensor.m_shape;
    // A size of n + 1 is at least 1, so front() has an element to read.
    if (shape.size() == n + 1) {
        if (shape.front() != 1) {
            AKIDA_ERROR(ERR_INCORRECT_VALUE, "to_akida_tensor(): The first dimension is " +
                                                 std::to_string(shape.front()) +
                                                 " but only a '1' batch dimension is allowed to be skipped.");
        }
        shape.erase(shape.begin());
    } else if (shape.size() != n) {
        AKIDA_ERROR(ERR_INCORRECT_VALUE, "to_akida_tensor(): Rank mismatch. KZ tensor rank is " +
                                             std::to_string(shape.size()) + ", but model input rank is " +
                                             std::to_string(n) + " (or one larger if batch=1).");
    }
    for (size_t i = 0; i < n; ++i) {
        if (shape[i] != m_input_dims[i]) {
            AKIDA_ERROR(ERR_INCORRECT_VALUE, "to_akida_tensor(): Dimension " + std::to_string(i) +
                                                 " mismatch. KZ tensor has " + std::to_string(shape[i]) +
                                                 ", while model expects " + std::to_string(m_input_dims[i]));
        }
    }
    // Equal dimensions give equal sizes unless the tensor's own bookkeeping
    // disagrees with its shape; checked because the view trusts the size.
    size_t expected = type->size;
    // For float32 and [28, 28, 1] this gives 4 * 28 * 28 * 1 = 3136 bytes. On overflow SIZE_MAX
    // replaces the product, since a wrapped value could happen to equal the tensor's size.
    for (const size_t dimension : m_input_dims) {
        if (__builtin_mul_overflow(expected, dimension, &expected)) {
            expected = SIZE_MAX;
            break;
        }
    }
    const uint64_t actual = tensor.m_linear_size * tensor.m_elem_size;
    // A null data pointer passes only for a tensor of zero bytes, where nothing will be read.
    if (actual != expected || (expected != 0 && tensor.m_data == nullptr)) {
        AKIDA_ERROR(ERR_INCORRECT_VALUE, "to_akida_tensor(): Input kztensor size mismatch. Expected " +
                                             std::to_string(expected) + " bytes, actual " + std::to_string(actual) +
                                             " bytes.");
    }
    // The values came from uint32_t in ProgramDevice, so narrowing them back loses nothing. A
    // batch dimension of the tensor is already left out here.
    const akida::Shape akida_shape(m_input_dims.begin(), m_input_dims.end());
    return akida::Dense::create_view(static_cast<const char*>(tensor.m_data), type->akida_type, akida_shape,
                                     akida::Layout::row_major);
}

// The shape comes from the output's own dimensions, not from those reported at programming, and k
// gives the name: output_0, output_1 and so on.
BasicTensor DozorEraroraVezadImpl::to_kz_tensor(const akida::Dense& dense, int32_t k)
{
    KZ_TRACE_SCOPE(DozorEraroraVezad, KZTrace::lvlDetailed, "DozorEraroraVezad::to_kz_tensor");
    const ElementType* type = elementTypeOf(dense.type());
    if (type == nullptr) {
        AKIDA_ERROR(ERR_INCORRECT_VALUE,
                    std::string("to_kz_tensor(): Unsupported Akida tensor data type: ") + tensorTypeName(dense.type()));
    }
    const akida::Shape& dims = dense.dimensions();
    BasicTensor tensor(k, "output_" + std::to_string(k), BasicTensor::shape_t(dims.begin(), dims.end()),
                       type->kz_type);
    const size_t bytes = tensor.m_linear_size * tensor.m_elem_size;
    // Keeps memcpy from reading past the library's buffer. A float32 output of dimensions [10]
    // needs 40 bytes: a buffer of 39 raises the error, one of 64 is accepted and its first 40 are
    // copied.
    if (bytes > dense.buffer_size()) {
        AKIDA_ERROR(ERR_INCONSISTENT_DATA, "to_kz_tensor(): Akida output tensor " + std::to_string(k) +
                                               " holds fewer bytes than its dimensions need.");
    }
    // memcpy requires valid pointers even for a length of zero, and an empty tensor may have none.
    if (bytes != 0) {
        std::memcpy(tensor.m_data, dense.buffer(), bytes);
    }
    return tensor;
}

DozorEraroraVezad::DozorEraroraVezad(const std::string& model_path)
    : m_impl(std::make_unique<DozorEraroraVezadImpl>(model_path))
{
}

DozorEraroraVezad::~DozorEraroraVezad() = default;

void DozorEraroraVezad::Configure(const ModelParamsReadAccess& params)
{
    m_impl->Configure(params);
}

// std::move only passes the reference on; the implementation reads the vector in place, so the
// caller's tensors stay where they are during the inference.
BasicTensorVector DozorEraroraVezad::Forward(BasicTensorVector&& inputs, json* timing)
{
    return m_impl->Forward(std::move(inputs), timing);
}

}  // namespace KZ
