#pragma once
// One model loaded into the NPU runtime library for one device: one context
// per NPU core, each bound to its own core, with the model's input and output
// attributes.
//
// Lifetime contract:
// - prepare (handler thread) takes the context that the task's frame number
//   selects, sets the inputs on it and builds the output tensors; run (pool
//   worker) runs the inference, gives the context back and calls the task's
//   completion once. For one context the two alternate.
// - prepare raises on failure and leaves the context free; run never raises:
//   its failures become the task's error text.
// - The task, and so its input buffers, lives until run has ended.
// - Destruction destroys every context; it happens when the handler's cache
//   and the last pool task holding the model have let go.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime_plugins/include/kz_plugin_async_support.h"
#include "runtime_plugins/rknn/standin/rknn_api.h"

class RKNN_Model {
public:
    // Makes the contexts from the task's model bytes; raises "RKNN runtime
    // error: RKNN_Model(): rknn_init() failed for model: <path>: <code text>"
    // and the like, leaving no context behind.
    RKNN_Model(const KZ::AsyncTaskPtr& task, size_t context_count);
    ~RKNN_Model();
    RKNN_Model(const RKNN_Model&) = delete;
    RKNN_Model& operator=(const RKNN_Model&) = delete;

    void prepare(const KZ::AsyncTaskPtr& task);
    void run(const KZ::AsyncTaskPtr& task) noexcept;

    // The frame number modulo the context count, never negative.
    size_t contextIndex(const KZ::AsyncTask& task) const;
    size_t contextCount() const { return static_cast<size_t>(m_context_count); }

private:
    void contextsDestroy() noexcept;
    void queryInputOutputAttrs();
    // Checks the task's inputs against the model's before any context is taken.
    void inputsCheck(const KZ::AsyncTask& task) const;
    std::vector<rknn_input> buildInputTensors(const KZ::AsyncTask& task) const;
    KZ::BasicTensorVector buildOutputTensors(std::vector<rknn_output>& outputs) const;
    // Turns the signed 8-bit outputs into unsigned ones, in place.
    void signedOutputsShift(KZ::BasicTensorVector& outputs) const;

    const uint64_t m_context_count;
    std::vector<rknn_context> m_contexts;
    std::vector<rknn_tensor_attr> m_input_attrs;
    std::vector<rknn_tensor_attr> m_output_attrs;
    std::vector<std::vector<rknn_output>> m_output_descriptors;
    std::vector<KZ::BasicTensorVector> m_prepared;
    std::vector<KZ::Semaphore> m_semaphores;
    const std::string m_model_path;
};
