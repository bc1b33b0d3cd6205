#pragma once
// The pre-processor front end: turns one input frame (one tensor per model
// input) into the tensors the model consumes, through one per-input
// pre-processor for every entry of the document's PRE_PROCESS section.

#include <cstddef>
#include <memory>
#include <vector>

#include "Utilities/kz_tensor_structs.h"
#include "Utilities/kz_trace.h"

KZ_TRACE_GROUP_DECLARE(BasePreprocess);
KZ_TRACE_GROUP_DECLARE(TensorPreprocess);

namespace KZ {

class ModelParamsReadAccess;

// One model input's pre-processor, chosen by the entry's "InputType".
class PreprocessBase {
public:
    virtual ~PreprocessBase() = default;
    // The tensors this input contributes to the model, in order.
    virtual BasicTensorVector forward(BasicTensor&& input) = 0;
    virtual void configure(const ModelParamsReadAccess& params, size_t input_index) = 0;
};

// "Tensor" inputs: raw bytes given the model's shape and element type, with
// conversion between float and 8-bit quantised values where they differ.
class TensorPreprocess : public PreprocessBase {
public:
    BasicTensorVector forward(BasicTensor&& input) override;
    void configure(const ModelParamsReadAccess& params, size_t input_index) override;

private:
    KZType m_raw_data_type = KZ_UNDEFINED;
    KZType m_output_data_type = KZ_UNDEFINED;
    BasicTensor::shape_t m_shape;
    float m_quant_scale = 1.0f;
    float m_quant_offset = 0.0f;
};

// "Prompt" inputs: a text prompt passed through as a one-dimensional tensor
// of 8-bit elements, one per byte.
class PromptPreprocess : public PreprocessBase {
public:
    BasicTensorVector forward(BasicTensor&& input) override;
    void configure(const ModelParamsReadAccess& params, size_t input_index) override;

private:
    KZType m_data_type = KZ_UNDEFINED;
};

class Preprocess {
public:
    // Builds and configures one pre-processor per model input.
    explicit Preprocess(const ModelParamsReadAccess& params);

    // Consumes the frame's tensors; returns the per-input results concatenated in input order.
    virtual BasicTensorVector forward(BasicTensorVector&& frame);

private:
    std::vector<std::unique_ptr<PreprocessBase>> m_preprocessors;
};

}  // namespace KZ
