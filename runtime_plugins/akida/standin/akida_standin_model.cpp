/*
 * Turns a JSON model description into a Model and simulates inference on it with plain arithmetic.
 * modelParse fills the Model, programInfo derives the figures reported for it, and modelRun checks
 * one input against it and computes the outputs from the input's elements. The same model and
 * input give the same output values, so a caller can predict them. The functions keep no state
 * between calls; what links them is the Model, which is only read once parsed.
 */
#include "runtime_plugins/akida/standin/akida_standin_model.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime_plugins/akida/standin/akida_standin_tensors.h"

namespace akida::standin {

namespace {

using nlohmann::json;

// An unknown name throws, and modelParse turns that into an invalid model, so one mistyped output
// type rejects the whole file.
TensorType typeParse(const std::string& name)
{
    static const std::pair<const char*, TensorType> names[] = {{"int32", TensorType::int32},
                                                               {"float32", TensorType::float32},
                                                               {"uint8", TensorType::uint8},
                                                               {"int16", TensorType::int16},
                                                               {"int8", TensorType::int8}};
    for (const auto& [text, type] : names) {
        if (name == text) {
            return type;
        }
    }
    throw std::invalid_argument("unknown output type " + name);
}

Shape dimsParse(const json& value)
{
    Shape dims;
    for (const json& dimension : value) {
        dims.push_back(dimension.get<uint32_t>());
    }
    return dims;
}

// Element i of a dense tensor as an integer (floats rounded down).
int64_t elementAt(const Dense& tensor, size_t i)
{
    // The index counts elements, so the byte offset scales with the type. The multi-byte cases
    // below use memcpy because a char buffer need not be aligned for them.
    const char* at = tensor.buffer() + i * elementSize(tensor.type());
    switch (tensor.type()) {
    case TensorType::uint8:
        return static_cast<uint8_t>(*at);
    case TensorType::int8:
        return static_cast<int8_t>(*at);
    case TensorType::int16: {
        int16_t value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }
    case TensorType::int32: {
        int32_t value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }
    // Floor goes toward minus infinity, so -1.5 reads as -2, where a plain cast would give -1.
    case TensorType::float32: {
        float value;
        std::memcpy(&value, at, sizeof value);
        // NaN and values beyond the integer range read as 0.
        return std::isfinite(value) && std::fabs(value) < 1e15f ? static_cast<int64_t>(std::floor(value)) : 0;
    }
    default:
        throw std::invalid_argument("Akida: unsupported input type");
    }
}

// The index j counts elements of T, so sizeof(T) has to equal the elementSize by which modelRun
// sized the buffer.
template <typename T>
void store(std::vector<char>& bytes, size_t j, T value)
{
    std::memcpy(bytes.data() + j * sizeof(T), &value, sizeof(T));
}

// Expects v in 0..255, as modulo256 yields it, and fits it to the type. For v = 43, uint8, int16
// and int32 hold 43, int8 holds 43 - 128 = -85 and float32 holds 21.5. The shift maps 0..255 onto
// the whole int8 range without wrapping.
void valueStore(std::vector<char>& bytes, TensorType type, size_t j, int64_t v)
{
    switch (type) {
    case TensorType::uint8:
        store<uint8_t>(bytes, j, static_cast<uint8_t>(v));
        break;
    case TensorType::int8:
        store<int8_t>(bytes, j, static_cast<int8_t>(v - 128));
        break;
    case TensorType::int16:
        store<int16_t>(bytes, j, static_cast<int16_t>(v));
        break;
    case TensorType::int32:
        store<int32_t>(bytes, j, static_cast<int32_t>(v));
        break;
    default:
        store<float>(bytes, j, static_cast<float>(v) / 2.0f);
        break;
    }
}

// Non-negative remainder.
int64_t modulo256(int64_t value)
{
    // The remainder takes the sign of the dividend: -3 % 256 is -3, which becomes 253.
    const int64_t remainder = value % 256;
    return remainder < 0 ? remainder + 256 : remainder;
}

}  // namespace

// Missing keys take defaults: a file without "valid" counts as valid, one without "outputs" has
// none. A value of the wrong JSON kind or an output without "dims" throws inside the try block, so
// the caller gets a complete model or an invalid one, not a half-filled one.
Model modelParse(const uint8_t* data, size_t size)
{
    Model model;
    try {
        const json file = json::parse(data, data + size);
        model.valid = file.value("valid", true);
        model.input_dims = dimsParse(file.value("input_dims", json::array()));
        for (const json& output : file.value("outputs", json::array())) {
            OutputSpec spec;
            spec.dims = dimsParse(output.at("dims"));
            spec.type = typeParse(output.value("type", std::string("float32")));
            spec.dense = output.value("dense", true);
            model.outputs.push_back(spec);
        }
        model.latency_ms = file.value("latency_ms", 0u);
        model.program_error = file.value("program_error", std::string());
        model.fail_input_prefix = file.value("fail_input_prefix", std::string());
    } catch (const std::exception&) {
        return Model();  // not a model file: an invalid program
    }
    return model;
}

ProgramInfo programInfo(const Model& model, HwVersion device_version)
{
    ProgramInfo info;
    info.m_valid = model.valid;
    // An invalid model sets nothing but m_valid; the other fields keep their defaults.
    if (!model.valid) {
        return info;
    }
    info.m_input_dims = model.input_dims;
    // Only the first output is described, even when the model has several.
    if (!model.outputs.empty()) {
        info.m_output_dims = model.outputs.front().dims;
        info.m_output_dense = model.outputs.front().dense;
    }
    info.m_device_version = device_version;
    info.m_passes = 1;
    // Grows with the outputs: three of them give 3 + 2 = 5.
    info.m_descriptors_per_pass = static_cast<uint32_t>(model.outputs.size()) + 2;
    info.m_program_memory = 4096;
    info.m_fnp2_memory = 0;
    info.m_activation = true;
    return info;
}

std::vector<TensorConstPtr> modelRun(const Model& model, const std::vector<TensorConstPtr>& inputs)
{
    if (inputs.size() != 1) {
        throw std::invalid_argument("Akida: the model takes exactly one input");
    }
    // The cast gives null for a tensor that is not dense, so the null test has to come before the
    // dimensions are read.
    const DenseConstPtr input = conversion::as_dense(inputs.front());
    if (!input || input->dimensions() != model.input_dims) {
        throw std::invalid_argument("Akida: the input does not match the model's input dimensions");
    }
    const std::string& marker = model.fail_input_prefix;
    // Compares raw bytes, not elements. An empty marker turns the check off, and the size test
    // keeps memcmp inside the input buffer.
    if (!marker.empty() && input->buffer_size() >= marker.size() &&
        std::memcmp(input->buffer(), marker.data(), marker.size()) == 0) {
        throw std::runtime_error("Akida: inference failed on a marked input");
    }
    // Sleeps after the checks, so a refused input fails without the delay.
    if (model.latency_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(model.latency_ms));
    }
    const size_t input_count = elementCount(input->dimensions());
    std::vector<TensorConstPtr> outputs;
    for (size_t k = 0; k < model.outputs.size(); ++k) {
        const OutputSpec& spec = model.outputs[k];
        // A sparse output carries only its type and shape. It still uses up its index k, so the
        // outputs after it keep their multipliers.
        if (!spec.dense) {
            outputs.push_back(std::make_shared<SparseOutput>(spec.type, spec.dims));
            continue;
        }
        const size_t count = elementCount(spec.dims);
        std::vector<char> bytes(count * elementSize(spec.type));
        for (size_t j = 0; j < count; ++j) {
            // A short input is repeated over a longer output. An empty one reads as 0, which also
            // avoids a remainder by zero.
            const int64_t x = input_count == 0 ? 0 : elementAt(*input, j % input_count);
            // For input {10, 20}, output k = 1 and element j = 3: x is element 3 % 2 = 1, that is
            // 20, and the value is 20 * 2 + 3 = 43.
            valueStore(bytes, spec.type, j, modulo256(x * int64_t(k + 1) + int64_t(j % 256)));
        }
        outputs.push_back(std::make_shared<DenseOutput>(spec.type, spec.dims, std::move(bytes)));
    }
    return outputs;
}

}  // namespace akida::standin
