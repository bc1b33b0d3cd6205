#pragma once
// The stand-in library's model: parsed from the model file's JSON, its
// attributes, the conversion of inputs and the computation of outputs (see
// rknn_standin_controls.h for the format and the computation).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime_plugins/rknn/standin/rknn_api.h"

namespace rknn_standin {

using Bytes = std::vector<uint8_t>;

struct TensorEntry {
    std::string name;
    std::vector<uint32_t> dims;
    int type = RKNN_TENSOR_UINT8;
    int format = RKNN_TENSOR_NHWC;
    bool quantised = false;
    int32_t zero_point = 0;
    float scale = 1.0f;
    uint32_t elements = 0;
    Bytes replay;  // empty: computed
};

struct Model {
    std::vector<TensorEntry> inputs;
    std::vector<TensorEntry> outputs;
    double latency_ms = 0;
    std::map<std::string, int> failures;  // function name -> code
    std::string fail_input_prefix;
};

// Raises std::exception for a model image the stand-in cannot read.
std::shared_ptr<const Model> modelParse(const void* bytes, uint32_t size);

// Bytes of one element of an RKNN tensor type (1 for a type it does not know).
uint32_t typeSize(int type);

void attributeFill(const TensorEntry& described, uint32_t index, rknn_tensor_attr& attr);

// The values of an input as the model's input type holds them; raises when
// the input's type is unknown or its buffer is too small.
std::vector<double> inputConvert(const TensorEntry& described, const rknn_input& given);

// The stored bytes of every output for the first input's values.
std::vector<Bytes> outputsCompute(const Model& model, const std::vector<double>& first_input);

// Bytes an output takes when fetched (want_float: four per element).
uint32_t outputSize(const TensorEntry& described, bool want_float);

// Writes the stored bytes of an output into destination as fetched.
void outputWrite(const TensorEntry& described, const Bytes& stored, bool want_float, uint8_t* destination);

}  // namespace rknn_standin
