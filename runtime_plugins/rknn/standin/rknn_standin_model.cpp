/*
 * Turns a model description in JSON into tensor entries and does the arithmetic behind a simulated
 * run. Parsing checks sizes, names and replay files once, and the later steps rely on those
 * limits. Input buffers are converted to doubles that the model's type can hold, outputs are
 * computed from them or replayed as raw bytes, and those bytes are then copied out as stored or as
 * floats. The load and store helpers are the one place where element types meet raw memory, so a
 * new type has to be added there and in typeSize. Invalid input is reported by exceptions, which
 * the library's entry points turn into error codes.
 */
#include "runtime_plugins/rknn/standin/rknn_standin_model.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace rknn_standin {

namespace {

using nlohmann::json;

// A number is passed through unchecked, so a model can carry a type unknown here; typeSize, load
// and store then treat it as one unsigned byte. A value that is neither an integer nor a string
// makes get throw.
int typeParse(const json& value)
{
    if (value.is_number_integer()) {
        return value.get<int>();
    }
    static const std::pair<const char*, int> names[] = {
        {"float32", RKNN_TENSOR_FLOAT32}, {"float16", RKNN_TENSOR_FLOAT16}, {"int8", RKNN_TENSOR_INT8},
        {"uint8", RKNN_TENSOR_UINT8},     {"int16", RKNN_TENSOR_INT16},     {"uint16", RKNN_TENSOR_UINT16},
        {"int32", RKNN_TENSOR_INT32},     {"uint32", RKNN_TENSOR_UINT32},   {"int64", RKNN_TENSOR_INT64},
        {"bool", RKNN_TENSOR_BOOL}};
    const std::string name = value.get<std::string>();
    for (const auto& [text, type] : names) {
        if (name == text) {
            return type;
        }
    }
    throw std::invalid_argument("unknown tensor type " + name);
}

bool isFloat(int type)
{
    return type == RKNN_TENSOR_FLOAT32 || type == RKNN_TENSOR_FLOAT16;
}

bool isSigned(int type)
{
    return type == RKNN_TENSOR_INT8 || type == RKNN_TENSOR_INT16 || type == RKNN_TENSOR_INT32 ||
           type == RKNN_TENSOR_INT64;
}

// Converts to half precision by hand, rounding to nearest with ties to even. The sign is kept
// throughout, so negative zero and tiny negative values become negative zero.
uint16_t halfFromFloat(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    // Moves the exponent from the float bias 127 to the half bias 15: 1.0 has 127 and becomes 15,
    // giving 0x3C00.
    const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFFu) - 127 + 15;
    uint32_t mantissa = bits & 0x7FFFFFu;
    if (((bits >> 23) & 0xFFu) == 0xFFu) {  // infinity, NaN
        return static_cast<uint16_t>(sign | 0x7C00u | (mantissa != 0 ? 0x200u : 0u));
    }
    if (exponent >= 31) {
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    // Too small for a normal half, so it is stored as a multiple of 2^-24. Below 2^-25 even
    // rounding cannot reach the first step, and the result is zero.
    if (exponent <= 0) {
        if (exponent < -10) {
            return sign;
        }
        // Makes the implicit leading one explicit, since subnormals have none. For 2^-15 the
        // exponent is 0 and the shift 14, so 0x800000 becomes 0x200, which is 512 * 2^-24.
        mantissa |= 0x800000u;
        const uint32_t shift = static_cast<uint32_t>(14 - exponent);
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1u);
        const uint32_t midway = 1u << (shift - 1);
        if (rest > midway || (rest == midway && (half & 1u) != 0)) {
            ++half;
        }
        return static_cast<uint16_t>(sign | half);
    }
    // Drops the 13 extra mantissa bits and rounds on them. 2049 lies halfway and its kept bits are
    // even, so it becomes 2048; 2051 is halfway with odd bits and becomes 2052. 65520 carries from
    // 0x7BFF to 0x7C00, infinity.
    uint32_t half = (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) {
        ++half;  // may carry into the exponent, up to infinity: still correct
    }
    return static_cast<uint16_t>(sign | half);
}

float floatFromHalf(uint16_t half)
{
    const float sign = (half & 0x8000u) != 0 ? -1.0f : 1.0f;
    const int exponent = (half >> 10) & 0x1F;
    const int mantissa = half & 0x3FF;
    // No implicit one here: the value is the mantissa times 2^-24, which also covers zero.
    if (exponent == 0) {
        return sign * std::ldexp(static_cast<float>(mantissa), -24);
    }
    if (exponent == 31) {
        return mantissa == 0 ? sign * std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    }
    // Adding 1024 restores the implicit one, and 25 is the bias 15 plus the 10 mantissa bits.
    // 0x3E00 has exponent 15 and mantissa 512, so it gives 1536 * 2^-10 = 1.5.
    return sign * std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
}

// Copied by memcpy because the address comes from a byte buffer and need not be aligned for T.
template <typename T>
T loadRaw(const uint8_t* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename T>
void storeRaw(T value, uint8_t* at)
{
    std::memcpy(at, &value, sizeof value);
}

double load(int type, const uint8_t* at)
{
    switch (type) {
    case RKNN_TENSOR_FLOAT32: return loadRaw<float>(at);
    case RKNN_TENSOR_FLOAT16: return floatFromHalf(loadRaw<uint16_t>(at));
    case RKNN_TENSOR_INT8: return loadRaw<int8_t>(at);
    case RKNN_TENSOR_INT16: return loadRaw<int16_t>(at);
    case RKNN_TENSOR_UINT16: return loadRaw<uint16_t>(at);
    case RKNN_TENSOR_INT32: return loadRaw<int32_t>(at);
    case RKNN_TENSOR_UINT32: return loadRaw<uint32_t>(at);
    // A double is exact only up to 2^53 in magnitude, so larger int64 values are rounded here.
    case RKNN_TENSOR_INT64: return static_cast<double>(loadRaw<int64_t>(at));
    default: return *at;  // uint8, bool, unknown types
    }
}

template <typename T>
T clampedInteger(double value)
{
    // Converting NaN to an integer is undefined in C++, so it is mapped to 0 first.
    if (std::isnan(value)) {
        return T(0);
    }
    const double low = static_cast<double>(std::numeric_limits<T>::lowest());
    // For int64 the maximum is not a double and rounds up to 2^63, one too many for the type.
    // Comparing with >= below therefore catches 2^63 itself before the cast could overflow.
    const double high = static_cast<double>(std::numeric_limits<T>::max());
    // Under the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives
    // 4.
    const double rounded = std::nearbyint(value);
    if (rounded <= low) {
        return std::numeric_limits<T>::lowest();
    }
    if (rounded >= high) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(rounded);
}

// Stores value in the type, rounded to nearest and clamped for integer types.
void store(int type, double value, uint8_t* at)
{
    switch (type) {
    case RKNN_TENSOR_FLOAT32: storeRaw(static_cast<float>(value), at); break;
    case RKNN_TENSOR_FLOAT16: storeRaw(halfFromFloat(static_cast<float>(value)), at); break;
    case RKNN_TENSOR_INT8: storeRaw(clampedInteger<int8_t>(value), at); break;
    case RKNN_TENSOR_INT16: storeRaw(clampedInteger<int16_t>(value), at); break;
    case RKNN_TENSOR_UINT16: storeRaw(clampedInteger<uint16_t>(value), at); break;
    case RKNN_TENSOR_INT32: storeRaw(clampedInteger<int32_t>(value), at); break;
    case RKNN_TENSOR_UINT32: storeRaw(clampedInteger<uint32_t>(value), at); break;
    case RKNN_TENSOR_INT64: storeRaw(clampedInteger<int64_t>(value), at); break;
    default: *at = clampedInteger<uint8_t>(value); break;
    }
}

// The value the type holds for value (half precision for float16).
double asStored(int type, double value)
{
    // Eight bytes hold the widest type, int64.
    uint8_t cell[8] = {0};
    store(type, value, cell);
    return load(type, cell);
}

std::string replayPath(const std::string& name)
{
    if (!name.empty() && name.front() == '/') {
        return name;
    }
    const char* directory = std::getenv("KZ_STANDIN_RKNN_MODEL_DIR");
    return directory != nullptr && directory[0] != '\0' ? std::string(directory) + "/" + name : name;
}

// Only a regular file is read, opened without blocking: a FIFO would wait for a writer.
Bytes fileRead(const std::string& path)
{
    // The checks below use the open descriptor, not the path, so the file examined is the one that
    // is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot read " + path);
    }
    Bytes bytes;
    uint8_t chunk[4096];
    ssize_t count = 0;
    // An interrupted read is tried again: count is then -1 and the insert adds nothing. The loop
    // ends at 0 for end of file or at a real error, told apart after the close.
    while ((count = ::read(fd, chunk, sizeof chunk)) > 0 || (count < 0 && errno == EINTR)) {
        bytes.insert(bytes.end(), chunk, chunk + std::max<ssize_t>(count, 0));
    }
    ::close(fd);
    if (count < 0) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

// Checks one tensor so that later code need not. It throws on a missing dims member, an unknown
// format, exceeded limits or a replay file that does not fit.
TensorEntry entryParse(const json& entry, bool output)
{
    TensorEntry described;
    described.name = entry.value("name", std::string(output ? "output" : "input"));
    described.type = typeParse(entry.value("type", json("uint8")));
    const std::string format = entry.value("format", std::string("nhwc"));
    if (format != "nhwc" && format != "nchw") {
        throw std::invalid_argument("unknown format " + format);
    }
    described.format = format == "nhwc" ? RKNN_TENSOR_NHWC : RKNN_TENSOR_NCHW;
    // Either member is enough, whatever its value: a scale of 1 still marks the tensor as
    // quantised, and a lone zero_point goes with scale 1.
    described.quantised = entry.contains("scale") || entry.contains("zero_point");
    described.scale = entry.value("scale", 1.0f);
    described.zero_point = entry.value("zero_point", 0);
    described.dims = entry.at("dims").get<std::vector<uint32_t>>();
    // These limits let attributeFill copy without checks of its own. The name must be strictly
    // shorter than the limit to leave room for its terminator.
    if (described.dims.size() > RKNN_MAX_DIMS || described.name.size() >= RKNN_MAX_NAME_LEN) {
        throw std::invalid_argument("too many dimensions or too long a name");
    }
    // No dimensions means one element, and a zero dimension means none. Testing after each factor
    // keeps the product from overflowing 64 bits, and with at most 2^28 elements of 8 bytes the
    // byte size, 2^31, still fits in 32 bits.
    uint64_t elements = 1;
    for (const uint32_t dimension : described.dims) {
        elements *= dimension;
        if (elements > (uint64_t(1) << 28)) {
            throw std::invalid_argument("tensor too large");
        }
    }
    described.elements = static_cast<uint32_t>(elements);
    if (output && entry.contains("replay")) {
        described.replay = fileRead(replayPath(entry.at("replay").get<std::string>()));
        // An exact match is needed because the bytes are later handed out as if they had been
        // computed.
        if (described.replay.size() != uint64_t(described.elements) * typeSize(described.type)) {
            throw std::invalid_argument("replayed output of the wrong size");
        }
    }
    return described;
}

}  // namespace

uint32_t typeSize(int type)
{
    switch (type) {
    case RKNN_TENSOR_FLOAT32:
    case RKNN_TENSOR_INT32:
    case RKNN_TENSOR_UINT32: return 4;
    case RKNN_TENSOR_FLOAT16:
    case RKNN_TENSOR_INT16:
    case RKNN_TENSOR_UINT16: return 2;
    case RKNN_TENSOR_INT64: return 8;
    default: return 1;
    }
}

// The bytes need no terminator, since parsing is bounded by size. Parse errors and wrong member
// types leave as exceptions, so the caller sees either a complete model or none.
std::shared_ptr<const Model> modelParse(const void* bytes, uint32_t size)
{
    const auto* text = static_cast<const char*>(bytes);
    const json file = json::parse(text, text + size);
    auto model = std::make_shared<Model>();
    for (const json& entry : file.value("inputs", json::array())) {
        model->inputs.push_back(entryParse(entry, false));
    }
    for (const json& entry : file.value("outputs", json::array())) {
        model->outputs.push_back(entryParse(entry, true));
    }
    model->latency_ms = file.value("latency_ms", 0.0);
    model->failures = file.value("fail", std::map<std::string, int>());
    model->fail_input_prefix = file.value("fail_input_prefix", std::string());
    return model;
}

void attributeFill(const TensorEntry& described, uint32_t index, rknn_tensor_attr& attr)
{
    // Clears fields that are not set below, so no old content of the caller's struct is left in
    // them.
    std::memset(&attr, 0, sizeof attr);
    attr.index = index;
    attr.n_dims = static_cast<uint32_t>(described.dims.size());
    std::copy(described.dims.begin(), described.dims.end(), attr.dims);
    // The extra byte copies the terminator.
    std::memcpy(attr.name, described.name.c_str(), described.name.size() + 1);
    attr.n_elems = described.elements;
    attr.size = described.elements * typeSize(described.type);
    attr.fmt = static_cast<rknn_tensor_format>(described.format);
    attr.type = static_cast<rknn_tensor_type>(described.type);
    attr.qnt_type = described.quantised ? RKNN_TENSOR_QNT_AFFINE_ASYMMETRIC : RKNN_TENSOR_QNT_NONE;
    attr.zp = described.zero_point;
    attr.scale = described.scale;
}

// Returns one double per element of the model's tensor, whatever the shape of the caller's data.
// Throws on an unknown type or on a missing or short buffer; bytes beyond the last element are
// ignored.
std::vector<double> inputConvert(const TensorEntry& described, const rknn_input& given)
{
    if (given.type < RKNN_TENSOR_FLOAT32 || given.type > RKNN_TENSOR_BOOL) {
        throw std::invalid_argument("unknown input type");
    }
    const uint32_t element_size = typeSize(given.type);
    // Multiplied in 64 bits, so a large tensor cannot wrap to a small required size.
    if (given.buf == nullptr || uint64_t(given.size) < uint64_t(described.elements) * element_size) {
        throw std::invalid_argument("input buffer too small");
    }
    const auto* at = static_cast<const uint8_t*>(given.buf);
    std::vector<double> values(described.elements);
    for (uint32_t i = 0; i < described.elements; ++i) {
        // The caller states that the bytes are already in the model's type, so they are read as
        // such, with no quantising or clamping.
        if (given.pass_through != 0) {
            values[i] = load(described.type, at + uint64_t(i) * typeSize(described.type));
            continue;
        }
        double value = load(given.type, at + uint64_t(i) * element_size);
        // Only real values are quantised; integers count as quantised already. With scale 0.5 and
        // zero point -3, the float 2.0 becomes 2 / 0.5 - 3 = 1.
        if (described.quantised && !isFloat(described.type) && isFloat(given.type)) {
            value = value / described.scale + described.zero_point;
        }
        // Rounding and clamping happen here, through a store and a load: a result of 1997 for an
        // int8 input comes back as 127.
        values[i] = asStored(described.type, value);
    }
    return values;
}

std::vector<Bytes> outputsCompute(const Model& model, const std::vector<double>& first_input)
{
    // At least one value is needed, because the length is used as a modulus below.
    const std::vector<double> x = first_input.empty() ? std::vector<double>{0.0} : first_input;
    std::vector<Bytes> outputs;
    for (size_t k = 0; k < model.outputs.size(); ++k) {
        const TensorEntry& described = model.outputs[k];
        // An empty replay can only belong to a tensor without elements or one with no replay, and
        // for the former the computation gives the same empty result.
        if (!described.replay.empty()) {
            outputs.push_back(described.replay);
            continue;
        }
        const uint32_t element_size = typeSize(described.type);
        Bytes stored(uint64_t(described.elements) * element_size);
        for (uint32_t j = 0; j < described.elements; ++j) {
            // The input repeats when the output is longer. For x = [3, 5], output k = 1 and
            // element j = 3: x[1] * 2 + 3 = 13.
            const double v = x[j % x.size()] * double(k + 1) + double(j);
            double value = v;
            if (!isFloat(described.type)) {
                // fmod keeps the sign of its argument, so negative results are moved up into 0 to
                // 255: -3 becomes 253.
                double u = std::fmod(std::nearbyint(v), 256.0);
                if (u < 0) {
                    u += 256.0;
                }
                // From 13 this gives 13 for uint8, -115 for int8 and 1 for bool. Wider integer
                // types get the same small range.
                value = described.type == RKNN_TENSOR_BOOL ? std::fmod(u, 2.0) : isSigned(described.type) ? u - 128.0 : u;
            }
            store(described.type, value, stored.data() + uint64_t(j) * element_size);
        }
        outputs.push_back(std::move(stored));
    }
    return outputs;
}

// Bytes outputWrite will write for the same arguments; callers size the destination with it.
uint32_t outputSize(const TensorEntry& described, bool want_float)
{
    return described.elements * (want_float ? 4u : typeSize(described.type));
}

// The destination must have room for outputSize bytes, and stored must be the element of
// outputsCompute that belongs to this tensor; neither is checked here.
void outputWrite(const TensorEntry& described, const Bytes& stored, bool want_float, uint8_t* destination)
{
    if (!want_float) {
        std::memcpy(destination, stored.data(), stored.size());
        return;
    }
    const uint32_t element_size = typeSize(described.type);
    for (uint32_t j = 0; j < described.elements; ++j) {
        double value = load(described.type, stored.data() + uint64_t(j) * element_size);
        // Undoes the quantisation: with scale 0.5 and zero point 128, a stored 100 gives (100 -
        // 128) * 0.5 = -14. Float outputs pass through even if the model gives them a scale.
        if (described.quantised && !isFloat(described.type)) {
            value = (value - described.zero_point) * described.scale;
        }
        storeRaw(static_cast<float>(value), destination + uint64_t(j) * 4);
    }
}

}  // namespace rknn_standin
