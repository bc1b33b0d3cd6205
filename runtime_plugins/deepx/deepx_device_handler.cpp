/*
 * Runs inference tasks on one DEEPX device through the asynchronous dxrt engine. forwardAsync
 * loads the task's model if it is not the current one, checks the input, allocates the output
 * buffer and submits; resultCallback later wraps the outputs and completes the task. The sizes and
 * shapes that modelLoad records are what the later steps check against, so loading has to come
 * first. m_in_flight, guarded by m_flight_mutex, counts submitted frames, and pipelineStop waits
 * for it to reach zero before a model switch or at cleanup.
 */
#include "runtime_plugins/deepx/deepx_device_handler.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime_plugins/deepx/deepx_trace.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_model_parameters.h"

namespace {

constexpr const char* ERROR_PREFIX = "DEEPX runtime error: ";

// Drops the directory and the last extension: "/m/net.bin" becomes "net".
std::string stemOf(const std::string& model_path)
{
    return std::filesystem::path(model_path).stem().string();
}

// The model's stem as a path is written to a text stream (quoted).
std::string modelPrefix(const std::string& model_path)
{
    std::ostringstream text;
    text << ERROR_PREFIX << "Model " << std::filesystem::path(model_path).stem() << ": ";
    return text.str();
}

KZType tensorTypeOf(dxrt::DataType type)
{
    switch (type) {
    case dxrt::FLOAT: return KZ_FLT;
    case dxrt::UINT8: return KZ_UINT8;
    case dxrt::INT8: return KZ_INT8;
    case dxrt::UINT16: return KZ_UINT16;
    case dxrt::INT16: return KZ_INT16;
    case dxrt::INT32: return KZ_INT32;
    case dxrt::INT64: return KZ_INT64;
    case dxrt::UINT32: return KZ_UINT32;
    case dxrt::UINT64: return KZ_UINT64;
    // No return follows, so this branch counts on KZ_ERROR_ADD leaving by exception, as do the
    // other checks here that run on into code needing valid values.
    default:
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_OPERATION_FAILED,
                     std::string(ERROR_PREFIX) + "Convert2BasicTensor: Unsupported data type.");
    }
}

}  // namespace

DeepX_DeviceHandler::DeepX_DeviceHandler(const std::string& device_name, int32_t device_index, int task_max_load)
    : KZ::DeviceHandlerBase(device_name, device_index), m_task_max_load(task_max_load)
{
}

DeepX_DeviceHandler::~DeepX_DeviceHandler() = default;

// Tasks without parameters or without the key yield an empty string. Two such tasks for the same
// path therefore compare equal and share the loaded engine.
std::string DeepX_DeviceHandler::checksumOf(const KZ::AsyncTask& task)
{
    if (!task.params_json || !task.params_json->is_object() || !task.params_json->contains("Checksum")) {
        return std::string();
    }
    return KZ::ModelParamsReadAccess(*task.params_json).Checksum_get(0);
}

// A standard exception from any step, including a refused submission, ends in task->fail here.
// Once submit returns, finishing the task is the callback's job.
void DeepX_DeviceHandler::forwardAsync(KZ::AsyncTaskPtr task)
{
    KZ_TRACE_SCOPE_PRINTF(DeepX_Runtime, KZTrace::lvlDetailed, "DeepX_Runtime::DeepX_Runtime::forwardAsync",
                          "job=%d, frame=%d, task_id=%" PRIu64 " ", task->task_info.m_job,
                          task->task_info.m_frame, task->task_id);
    try {
        const std::string checksum = checksumOf(*task);
        // The checksum is compared as well as the path, so a file replaced under the same name is
        // loaded anew when its checksum differs. The engine is null before the first load and
        // after a failed one.
        if (!m_engine || task->model_path != m_engine_model_path || checksum != m_checksum) {
            modelLoad(*task);
        }
        validateInput(*task);
        void* input = Convert2DXTensor(task->inputs);
        outputBufferAllocate(*task);
        submit(task, input);
    } catch (const std::exception& error) {
        task->fail(error.what());
    }
}

void DeepX_DeviceHandler::outputBufferAllocate(KZ::AsyncTask& task) const
{
    // Drops an earlier buffer first, so a failed allocation leaves the task with none.
    task.outputs.m_buffer.reset();
    // Largest size that can still be rounded up without overflowing; anything above it leaves the
    // buffer null and takes the error path below.
    const uint64_t limit = std::numeric_limits<size_t>::max() - (OUTPUT_ALIGNMENT - 1);
    void* buffer = nullptr;
    if (m_output_size <= limit) {
        // aligned_alloc wants a multiple of the alignment, and never 0 bytes.
        const uint64_t rounded = m_output_size == 0 ? OUTPUT_ALIGNMENT
                                                    : (m_output_size + OUTPUT_ALIGNMENT - 1) / OUTPUT_ALIGNMENT *
                                                          OUTPUT_ALIGNMENT;
        buffer = std::aligned_alloc(OUTPUT_ALIGNMENT, static_cast<size_t>(rounded));
    }
    if (buffer == nullptr) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INSUFFICIENT_MEMORY,
                     std::string(ERROR_PREFIX) + "cannot allocate an output buffer of " +
                         std::to_string(m_output_size) + " bytes");
    }
    task.outputs.m_buffer.reset(buffer);
}

void DeepX_DeviceHandler::submit(const KZ::AsyncTaskPtr& task, void* input)
{
    // The runtime carries only a raw pointer, so it gets a heap copy of the task pointer. That
    // copy keeps the task, with its inputs and output buffer, alive until resultCallback takes it
    // back.
    auto user_arg = std::make_unique<KZ::AsyncTaskPtr>(task);
    {
        const std::lock_guard<std::mutex> guard(m_flight_mutex);
        // Counted before RunAsync, because the callback may run before that call returns and would
        // otherwise lower a count not yet raised.
        ++m_in_flight;
        m_flight_changed.notify_all();
    }
    KZ_TRACE_SCOPE(DeepX_Runtime, KZTrace::lvlFull, "DeepX_Runtime::DeepX_Runtime::forwardAsync::RunAsync");
    try {
        m_engine->RunAsync(input, user_arg.get(), task->outputs.m_buffer.get());
        // The callback may already have deleted the copy by now. release() only forgets the
        // pointer and does not touch what it points to.
        user_arg.release();  // the callback owns it now
    } catch (...) {
        // No callback will come for a refused submission.
        const std::lock_guard<std::mutex> guard(m_flight_mutex);
        // Without this step the count would never return to zero, and the next pipelineStop would
        // run into its time limit. The unique_ptr still owns the task copy and frees it as the
        // exception leaves.
        --m_in_flight;
        m_flight_changed.notify_all();
        throw;
    }
}

// Makes the task's model the current one: the old engine is drained and cached, then the new one
// is taken from the cache or created, and its shapes, sizes and callback are set up. If the drain
// times out, the old engine and its recorded path and checksum stay as they were and only the new
// task fails.
void DeepX_DeviceHandler::modelLoad(const KZ::AsyncTask& task)
{
    KZ_TRACE_SCOPE_PRINTF(DeepX_Runtime, KZTrace::lvlDetailed, "DeepX_Runtime::DeepX_DeviceHandler::modelLoad",
                          "%s -> [%d]", stemOf(task.model_path).c_str(), m_device_index);
    if (m_engine) {
        // The other model's frames are the device's work like those of the
        // queue: they are waited for as long as the device may take.
        pipelineStop(switchWaitLimit(task));
        KZ_TRACE_SCOPE_PRINTF(DeepX_Runtime, KZTrace::lvlFull, "DeepX_Runtime::DeepX_Runtime::modelLoad",
                              "Caching Model: %s", m_engine_model_path.c_str());
        // The path and checksum members still describe the old model here, which is why they are
        // not updated until the end of the method.
        m_cache.insert(m_engine_model_path + m_checksum, std::move(m_engine));
        m_engine.reset();
    }
    const std::string checksum = checksumOf(task);
    // Even a cache hit may hold a null engine, so the creation step below tests m_engine rather
    // than the lookup.
    if (std::optional<EnginePtr> cached = m_cache.take(task.model_path + checksum)) {
        m_engine = std::move(*cached);
        if (m_engine) {
            KZ_TRACE_POINT(DeepX_Runtime, KZTrace::lvlFull, "DeepX_Runtime::DeepX_Runtime::modelLoad::accl_loaded_from_cache");
        }
    }
    if (!m_engine) {
        KZ_TRACE_SCOPE(DeepX_Runtime, KZTrace::lvlFull, "DeepX_Runtime::DeepX_Runtime::modelLoad::creating_new_accl");
        dxrt::InferenceOption option;
        option.devices = {m_device_index};
        option.core_mask = 0;
        option.exclusive = true;
        option.max_load = m_task_max_load;
        // The runtime opens the file itself: a FIFO put there since the
        // agent read it would block this handler for good.
        KZ::FileHelper::regularFileRequire(task.model_path);
        // Held in a local until the version is accepted. A rejected engine is destroyed on the way
        // out and m_engine stays null, so the next task tries to load again.
        auto engine = std::make_unique<dxrt::InferenceEngine>(task.model_path, option);
        const std::string version = engine->GetModelVersion();
        // stoi reads the leading digits, so "8.1" counts as 8. Text that does not start with a
        // number throws and fails the task too.
        if (std::stoi(version) < 8) {
            KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_VERSION_NOT_SUPPORTED,
                         std::string(ERROR_PREFIX) + "Unsupported model version: " + version);
        }
        m_engine = std::move(engine);
    }
    try {
        // Done for cached engines as well, since these members hold the values of whichever model
        // was loaded last.
        m_input_shapes.clear();
        for (const dxrt::TensorPtr& input : m_engine->GetInputs(nullptr, 0)) {
            // A missing tensor still takes its place as an empty shape, which keeps the indices
            // aligned with the task's inputs. validateInput then has no dimensions to compare for
            // it.
            m_input_shapes.push_back(input ? input->shape() : std::vector<int64_t>());
        }
        m_input_count = m_input_shapes.size();
        m_input_size = m_engine->GetInputSize();
        m_output_size = m_engine->GetOutputSize();
        // The callback captures this handler, so the handler must outlive every frame submitted to
        // the engine.
        m_engine->RegisterCallback(
            [this](dxrt::TensorPtrs& outputs, void* user_arg) { return resultCallback(outputs, user_arg); });
    } catch (...) {
        // An engine whose model cannot be described is not kept: it would be
        // filed under the previous model's name at the next switch.
        m_engine.reset();
        throw;
    }
    // Recorded only after everything above succeeded, so the path and checksum name the engine
    // that m_engine really holds.
    m_engine_model_path = task.model_path;
    m_checksum = checksum;
}

// Checks the input count, element type, dimensions and byte size against what modelLoad recorded,
// and throws on the first mismatch, before a buffer is allocated or anything is submitted.
void DeepX_DeviceHandler::validateInput(const KZ::AsyncTask& task) const
{
    KZ_TRACE_SCOPE(DeepX_Runtime, KZTrace::lvlFull, "DeepX_Runtime::DeepX_Runtime::validateInput");
    const KZ::BasicTensorVector& tensors = task.inputs;
    const std::string prefix = modelPrefix(task.model_path);
    if (tensors.size() != m_input_count) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCORRECT_PARAMETER,
                     prefix + "Number of input tensors " + std::to_string(tensors.size()) +
                         " does not match the model input count " + std::to_string(m_input_count));
    }
    for (size_t i = 0; i < tensors.size(); ++i) {
        const KZ::BasicTensor& tensor = tensors[i];
        if (tensor.dataTypeGet() != KZ_UINT8) {
            KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCORRECT_PARAMETER,
                         prefix + "Input tensor " + tensor.m_name + " has not supported data type " +
                             KZ::Type2String(tensor.dataTypeGet()) + "; only UINT8 data types are supported");
        }
        const std::vector<uint64_t>& shape = tensor.m_shape;
        const std::vector<int64_t>& model_shape = m_input_shapes[i];
        size_t k = 0;
        size_t j = 0;
        // Dimensions of 1 are skipped on both sides, so {1, 224, 224, 3} matches {224, 224, 3},
        // while {3, 224, 224} fails at 3 against 224. The walk ends with the shorter shape: {224,
        // 224} passes here, and for a single input the byte count below is what catches missing
        // data.
        while (k < shape.size() && j < model_shape.size()) {
            if (shape[k] == 1) {
                ++k;
                continue;
            }
            if (model_shape[j] == 1) {
                ++j;
                continue;
            }
            if (static_cast<int64_t>(shape[k]) != model_shape[j]) {
                KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCORRECT_PARAMETER,
                             prefix + "Input tensor " + tensor.m_name + " has " + std::to_string(k) +
                                 " - th dimension " + std::to_string(shape[k]) +
                                 " which does not match the model input dimension " +
                                 std::to_string(model_shape[j]));
            }
            ++k;
            ++j;
        }
    }
    // The runtime reads the whole model input from the one tensor passed.
    if (tensors.size() == 1) {
        const KZ::BasicTensor& tensor = tensors.front();
        // A tensor without data counts as 0 bytes and is refused unless the model needs none.
        // Extra bytes are accepted.
        const uint64_t bytes = tensor.m_data == nullptr ? 0 : tensor.m_linear_size * tensor.m_elem_size;
        if (bytes < m_input_size) {
            KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCORRECT_PARAMETER,
                         prefix + "Input tensor " + tensor.m_name + " has " + std::to_string(bytes) +
                             " bytes, fewer than the model input size of " + std::to_string(m_input_size) +
                             " bytes");
        }
    }
}

// Hands over the tensor's own memory without a copy, so the inputs must stay alive until the
// callback; the task copy made in submit sees to that. Null results only when the task has no
// inputs, which validateInput allows just for a model without any.
void* DeepX_DeviceHandler::Convert2DXTensor(const KZ::BasicTensorVector& inputs) const
{
    KZ_TRACE_SCOPE(DeepX_Runtime, KZTrace::lvlFull, "DeepX_Runtime::DeepX_Runtime::Convert2DXTensor");
    if (inputs.size() > 1) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCORRECT_PARAMETER,
                     std::string(ERROR_PREFIX) + "multi-input models are not supported");
    }
    return inputs.empty() ? nullptr : inputs.front().m_data;
}

void DeepX_DeviceHandler::Convert2BasicTensor(const dxrt::Tensor& output, size_t index,
                                              KZ::RuntimeAgentIf::TensorContainer& container)
{
    KZ_TRACE_SCOPE(DeepX_Runtime, KZTrace::lvlFull, "DeepX_Runtime::DeepX_Runtime::Convert2BasicTensor");
    const KZType type = tensorTypeOf(output.type());
    KZ::BasicTensor::shape_t shape;
    for (const int64_t dimension : output.shape()) {
        // Checked before the cast, which would turn -1 into 18446744073709551615.
        if (dimension < 0) {
            KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_OPERATION_FAILED,
                         std::string(ERROR_PREFIX) + "Convert2BasicTensor: negative output dimension.");
        }
        shape.push_back(static_cast<uint64_t>(dimension));
    }
    if (output.data() == nullptr) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_OPERATION_FAILED,
                     std::string(ERROR_PREFIX) + "Convert2BasicTensor: output without data.");
    }
    // The output's position serves as both its number and its name, so output 2 is named "2".
    container.m_tensors.emplace_back(static_cast<int32_t>(index), std::to_string(index), shape, type,
                                     KZ::BasicTensor::quant_params_t(), output.data());
}

// Takes back the task copy that submit released, turns the outputs into tensors and completes or
// fails the task. Exceptions are caught around that work so that they do not pass into the runtime
// that made the call. A null argument skips the work but is still counted down.
int DeepX_DeviceHandler::resultCallback(dxrt::TensorPtrs& outputs, void* user_arg)
{
    // The last reference to the runtime may go with this task.
    const KZ::PluginThreadScope own_thread;
    std::unique_ptr<KZ::AsyncTaskPtr> held(static_cast<KZ::AsyncTaskPtr*>(user_arg));
    KZ::AsyncTaskPtr task = held ? *held : nullptr;
    if (task) {
        KZ_TRACE_SCOPE_PRINTF(DeepX_Runtime, KZTrace::lvlDetailed, "DeepX_Runtime::DeepX_Runtime::Callback",
                              "job=%d, frame=%d, task_id=%" PRIu64 " ", task->task_info.m_job,
                              task->task_info.m_frame, task->task_id);
        try {
            if (outputs.empty()) {
                KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_OPERATION_FAILED,
                             std::string(ERROR_PREFIX) + "Accelerator Run returned 0-sized output.");
            }
            for (size_t i = 0; i < outputs.size(); ++i) {
                if (!outputs[i]) {
                    KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_OPERATION_FAILED,
                                 std::string(ERROR_PREFIX) + "Accelerator Run returned no tensor for output " +
                                     std::to_string(i) + ".");
                }
                Convert2BasicTensor(*outputs[i], i, task->outputs);
            }
            KZ_TRACE_SCOPE_PRINTF(DeepX_Runtime, KZTrace::lvlFull, "DeepX_Runtime::DeepX_Runtime::Callback : task_callback",
                                  "task_id=%" PRIu64, task->task_id);
            // Tested explicitly so that the failure carries a clear message.
            if (!task->completion) {
                throw std::logic_error(std::string(ERROR_PREFIX) + "the task has no completion");
            }
            task->completion(std::move(task->outputs), std::move(task->task_info));
        } catch (const std::exception& error) {
            // Removes tensors converted before the error, so a failed task does not carry part of
            // its outputs.
            task->outputs.m_tensors.clear();
            task->fail(error.what());
        } catch (...) {
            task->outputs.m_tensors.clear();
            task->fail(std::string(ERROR_PREFIX) + "non-standard exception in the result callback");
        }
    }
    {
        // Counted down after the completion has run, so pipelineStop also waits for completions.
        // It comes before the task is dropped: if that drop led to a pipelineStop, a frame still
        // counted would make it wait for this very callback. Notifying under the lock keeps a
        // waiter from returning until the guard is released, and no handler member is used after
        // that.
        const std::lock_guard<std::mutex> guard(m_flight_mutex);
        --m_in_flight;
        m_flight_changed.notify_all();
    }
    task.reset();
    held.reset();
    return 0;
}

// Derives the wait from the task's device timeout: 250.2 ms is rounded up to 251 and then raised
// to the minimum of 1000, while 2500.3 becomes 2501.
std::chrono::milliseconds DeepX_DeviceHandler::switchWaitLimit(const KZ::AsyncTask& task)
{
    constexpr std::chrono::milliseconds least{1000};
    constexpr std::chrono::milliseconds without_timeout{100000};
    double timeout_ms = -1.0;
    if (task.params_json && task.params_json->is_object()) {
        timeout_ms = KZ::ModelParamsReadAccess(*task.params_json).DeviceTimeout_ms_get(0);
    }
    // Written as a negated comparison so that NaN, as well as zero and negative values, means no
    // timeout.
    if (!(timeout_ms > 0.0)) {
        return without_timeout;
    }
    // Beyond a day is no limit a device needs; the clamp keeps the count in range.
    const double bounded_ms = std::min(timeout_ms, 86400000.0);
    return std::max(least, std::chrono::milliseconds(static_cast<int64_t>(std::ceil(bounded_ms))));
}

// Returns at once when nothing is in flight; otherwise each callback wakes it to test the count
// again until the deadline. A steady clock keeps changes of the system time from stretching or
// cutting the wait.
void DeepX_DeviceHandler::pipelineStop(std::chrono::milliseconds limit)
{
    KZ_TRACE_SCOPE(DeepX_Runtime, KZTrace::lvlFull, "DeepX_Runtime::DeepX_DeviceHandler::pipelineStop");
    std::unique_lock<std::mutex> lock(m_flight_mutex);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (m_flight_changed.wait_until(lock, deadline, [this] { return m_in_flight == 0; })) {
        return;
    }
    // The count is copied under the lock, which is then released so that late callbacks are not
    // held up while the error is raised.
    const int32_t outstanding = m_in_flight;
    lock.unlock();
    KZ_ERROR_ADD(KZ::CRITICAL, KZ::ERR_OPERATION_FAILED,
                 std::string(ERROR_PREFIX) + "Device " + std::to_string(m_device_index) +
                     ": pipelineStop: Timeout while waiting for outstanding tasks: " + std::to_string(outstanding));
}

// Waits for the submitted frames with pipelineStop's default limit. The current engine and the
// cache are left in place.
void DeepX_DeviceHandler::inferenceLoopCleanup()
{
    KZ_TRACE_SCOPE(DeepX_Runtime, KZTrace::lvlFull, "DeepX_Runtime::DeepX_Runtime::inferenceLoopCleanup");
    pipelineStop();
}
