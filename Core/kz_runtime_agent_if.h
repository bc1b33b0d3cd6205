#pragma once
// The abstract inference agent that runtime plug-ins implement and the core
// holds. Its definition crosses the plug-in boundary, so every operation here
// is inline: a plug-in needs nothing from the core's library to derive from it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_tensor_structs.h"

namespace KZ {

class ModelParamsReadAccess;

class RuntimeAgentIf {
public:
    // Key under which an inference duration in milliseconds goes into timing
    // data. A view of a literal: device-handler threads may still time a frame
    // while the process exits, and exit frees nothing of it.
    static constexpr std::string_view TAG_INFERENCE_DURATION = "CoreInferenceDuration_ms";

    // Per-frame record of asynchronous inference; moved, never copied, between
    // the core and the agent.
    struct TaskInfo {
        int32_t m_frame = -1;
        int32_t m_job = -1;
        uint64_t m_user_data = 0;
        json m_timing;
        std::string m_error;  // non-empty: the frame failed

        TaskInfo() = default;
        TaskInfo(TaskInfo&&) = default;
        TaskInfo& operator=(TaskInfo&&) = default;
        TaskInfo(const TaskInfo&) = delete;
        TaskInfo& operator=(const TaskInfo&) = delete;
    };

    // Output of asynchronous inference. The tensors may borrow their data from
    // m_buffer, which is released when the container goes.
    struct TensorContainer {
        BasicTensorVector m_tensors;
        std::unique_ptr<void, _AlignedDeleter> m_buffer;
    };

    using Completion = std::function<void(TensorContainer&&, TaskInfo&&)>;

    virtual ~RuntimeAgentIf() = default;

    // Prepares the agent for the model the document describes.
    virtual void Configure(const ModelParamsReadAccess& params) = 0;

    // Synchronous inference of one frame; timing may be null.
    virtual BasicTensorVector Forward(BasicTensorVector&& inputs, json* timing)
    {
        (void)inputs;
        (void)timing;
        return BasicTensorVector();
    }

    // Asynchronous inference of one frame; the agent calls completion once.
    virtual void forwardAsync(BasicTensorVector&& inputs, TaskInfo&& info, const ModelParamsReadAccess& params,
                              Completion completion)
    {
        (void)inputs;
        (void)info;
        (void)params;
        (void)completion;
    }

    // The job with this id has ended; the agent may drop state kept for it.
    virtual void onJobFinish(int job) { (void)job; }
};

}  // namespace KZ
