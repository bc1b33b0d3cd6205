#pragma once
// The record of one inference request of a framework plug-in: made by the
// agent, held by the runtime's queue, chosen by a device handler and run by
// the vendor handler, all sharing the one record.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Core/kz_runtime_agent_if.h"

namespace KZ {

struct AsyncTask {
    using Completion = RuntimeAgentIf::Completion;

    uint64_t task_id = 0;  // the queue's push number
    std::string device_type;
    uint64_t device_mask = 0;
    size_t eager_batch_size = 1;
    std::string model_path;
    std::shared_ptr<const std::vector<uint8_t>> model_data;
    std::shared_ptr<const json> params_json;
    BasicTensorVector inputs;
    RuntimeAgentIf::TaskInfo task_info;
    // Called at most once: setCompletion wraps the caller's function so that a
    // second call (a vendor handler that reports and then throws, say) does
    // nothing.
    Completion completion;
    RuntimeAgentIf::TensorContainer outputs;

    // Installs completion behind the once-only guard.
    void setCompletion(Completion user_completion);

    // Completes the task with an error text and no outputs, unless it was
    // completed already. A completion that throws is contained here: the
    // failure of one task never reaches the thread that reports it.
    void fail(const std::string& error_text) noexcept;
};

using AsyncTaskPtr = std::shared_ptr<AsyncTask>;

}  // namespace KZ
