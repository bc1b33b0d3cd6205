#pragma once
// Model files of the stand-in library (format in akida.h): parsing and the
// simulated inference.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime_plugins/akida/standin/akida.h"

namespace akida::standin {

struct OutputSpec {
    Shape dims;
    TensorType type = TensorType::float32;
    bool dense = true;
};

struct Model {
    bool valid = false;
    Shape input_dims;
    std::vector<OutputSpec> outputs;
    uint32_t latency_ms = 0;
    std::string program_error;
    std::string fail_input_prefix;
};

// The model a file's bytes describe; an invalid model for bytes that are not
// a model file.
Model modelParse(const uint8_t* data, size_t size);

// What programming the model reports on a device of the given version.
ProgramInfo programInfo(const Model& model, HwVersion device_version);

// The model's outputs for the inputs (see akida.h); raises for inputs that do
// not fit the model.
std::vector<TensorConstPtr> modelRun(const Model& model, const std::vector<TensorConstPtr>& inputs);

}  // namespace akida::standin
