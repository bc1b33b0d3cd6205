/*
 * Simulates inference by adding a model's offset to each input byte. forwardAsync resolves the
 * model on the calling thread, then queues taskRun, which waits, computes and reports on the pool
 * thread. Errors therefore leave by two routes: as exceptions to the caller before the hand-off,
 * and through the task itself after it.
 */
#include "tests/plugin_framework/fake_vendor/kzf_fake_device_handler.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

bool startsWith(const KZ::BasicTensorVector& inputs, const char* prefix)
{
    const size_t length = std::strlen(prefix);
    if (inputs.empty() || inputs.front().m_data == nullptr) {
        return false;
    }
    const KZ::BasicTensor& first = inputs.front();
    // The size test must come first, or memcmp would read past a short tensor: 5 bytes cannot
    // match the 6 of "KZFAIL".
    return first.m_linear_size * first.m_elem_size >= length && std::memcmp(first.m_data, prefix, length) == 0;
}

KZ::BasicTensor shifted(const KZ::BasicTensor& input, int offset)
{
    const uint64_t bytes = input.m_linear_size * input.m_elem_size;
    // The output is flat whatever the input's shape: 6 elements of 4 bytes become one dimension of
    // 24.
    KZ::BasicTensor output(input.m_id, input.m_name, {bytes}, KZ_UINT8);
    const auto* from = static_cast<const uint8_t*>(input.m_data);
    auto* to = static_cast<uint8_t*>(output.m_data);
    for (uint64_t i = 0; i < bytes; ++i) {
        // The cast wraps: 250 with offset 10 gives 4, and 0 with offset -1 gives 255.
        to[i] = static_cast<uint8_t>(from[i] + offset);
    }
    return output;
}

// Runs one task on the completion thread. It owns the task, so the task and
// its completion go before the scope ends: dropping them may drop the last
// reference to the runtime.
void taskRun(KZ::AsyncTaskPtr task, std::shared_ptr<const KzfFakeModel> model)
{
    const KZ::PluginThreadScope own_thread;
    if (model->delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(model->delay_ms));
    }
    // Tested after the sleep, so a failing frame takes as long as a good one.
    if (startsWith(task->inputs, "KZFAIL")) {
        task->fail("fake vendor: inference failed (frame " + std::to_string(task->task_info.m_frame) + ")");
        return;
    }
    KZ::RuntimeAgentIf::TensorContainer outputs;
    for (const KZ::BasicTensor& input : task->inputs) {
        outputs.m_tensors.push_back(shifted(input, model->offset));
    }
    try {
        task->completion(std::move(outputs), std::move(task->task_info));
    } catch (...) {
        // A completion that throws is the core's failure, not this device's.
    }
}

}  // namespace

KzfFakeDeviceHandler::KzfFakeDeviceHandler(const std::string& device_name, int32_t device_index)
    : KZ::DeviceHandlerBase(device_name, device_index)
{
}

KzfFakeDeviceHandler::~KzfFakeDeviceHandler() = default;

std::shared_ptr<const KzfFakeModel> KzfFakeDeviceHandler::modelOf(const KZ::AsyncTask& task)
{
    // The path alone is the key, so a hit ignores the task's model_data, even if it differs or is
    // absent.
    if (auto cached = m_models.lookup(task.model_path)) {
        return *cached;
    }
    if (!task.model_data) {
        throw std::runtime_error("fake vendor: no model data");
    }
    // Malformed JSON or a value of the wrong type throws before the insert, so the next task with
    // this path parses again.
    const KZ::json file = KZ::json::parse(task.model_data->begin(), task.model_data->end());
    auto model = std::make_shared<KzfFakeModel>();
    model->offset = file.value("offset", 1);
    model->delay_ms = file.value("delay_ms", 0.0);
    m_models.insert(task.model_path, model);
    return model;
}

void KzfFakeDeviceHandler::forwardAsync(KZ::AsyncTaskPtr task)
{
    if (startsWith(task->inputs, "KZTHROW")) {
        throw std::runtime_error("fake vendor: start refused");
    }
    // Shared ownership keeps the model alive for the queued task even if the cache evicts it
    // meanwhile.
    std::shared_ptr<const KzfFakeModel> model = modelOf(*task);
    m_completions.taskSubmit(taskRun, std::move(task), std::move(model));
}

void KzfFakeDeviceHandler::inferenceLoopCleanup()
{
    m_completions.stop();
}
