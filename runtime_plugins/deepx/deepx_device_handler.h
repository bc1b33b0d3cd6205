#pragma once
// The worker of one DEEPX accelerator. It keeps one engine of the DEEPX
// runtime current, loaded for the model of the last task, and parks the
// engine it leaves for another model in a cache of up to 8 engines, each
// filed under the model path and checksum it was loaded for.
//
// Lifetime contract:
// - forwardAsync, modelLoad, validateInput, pipelineStop, the current engine
//   and the cache belong to the handler thread.
// - The result callback runs on the DEEPX runtime's threads. It completes
//   the task of its user argument exactly once (with the outputs, or with
//   the error text of whatever went wrong), lowers the in-flight count and
//   releases the user argument; nothing it raises reaches the runtime.
// - Engines are switched only when no submission is in flight, and every
//   engine is destroyed before the in-flight count, so a callback never
//   outlives what it touches.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime_plugins/deepx/standin/dxrt.h"
#include "runtime_plugins/include/kz_plugin_async_support.h"

class DeepX_DeviceHandler : public KZ::DeviceHandlerBase {
public:
    static constexpr size_t ENGINE_CACHE_CAPACITY = 8;
    static constexpr uint64_t OUTPUT_ALIGNMENT = 4096;

    DeepX_DeviceHandler(const std::string& device_name, int32_t device_index, int task_max_load);
    ~DeepX_DeviceHandler() override;

    void forwardAsync(KZ::AsyncTaskPtr task) override;
    // Waits (at most 1 s) for the submissions still in flight.
    void inferenceLoopCleanup() override;

    // Makes the engine of the task's model and checksum current: parks the
    // current one, then takes the task's from the cache or creates it.
    void modelLoad(const KZ::AsyncTask& task);
    void validateInput(const KZ::AsyncTask& task) const;
    // The input pointer handed to the runtime: the single tensor's data.
    void* Convert2DXTensor(const KZ::BasicTensorVector& inputs) const;
    static void Convert2BasicTensor(const dxrt::Tensor& output, size_t index,
                                    KZ::RuntimeAgentIf::TensorContainer& container);
    // Waits until no submission is in flight; raises CRITICAL id 8 when
    // limit passes first.
    void pipelineStop(std::chrono::milliseconds limit = std::chrono::seconds(1));
    // How long a switch to the task's model waits for the other model's
    // frames: the task's device time-out ("DeviceTimeout_ms"), at least 1 s;
    // without a time-out, as long as the core waits for a stream's last
    // frames without one (100 s).
    static std::chrono::milliseconds switchWaitLimit(const KZ::AsyncTask& task);

    // The top-level "Checksum" of the task's document; empty when absent.
    static std::string checksumOf(const KZ::AsyncTask& task);

private:
    using EnginePtr = std::unique_ptr<dxrt::InferenceEngine>;

    int resultCallback(dxrt::TensorPtrs& outputs, void* user_arg);
    void outputBufferAllocate(KZ::AsyncTask& task) const;
    void submit(const KZ::AsyncTaskPtr& task, void* input);

    const int m_task_max_load;

    // In flight: changed and read under the mutex; every change notifies.
    std::mutex m_flight_mutex;
    std::condition_variable m_flight_changed;
    int32_t m_in_flight = 0;

    // Handler thread only. Declared after the in-flight members: engines go
    // first, and their destruction waits for their callbacks.
    std::string m_engine_model_path;  // the model the current engine was loaded for
    std::string m_checksum;           // its checksum
    KZ::LRUCacheBase<dxrt::InferenceEngine, EnginePtr> m_cache{ENGINE_CACHE_CAPACITY};
    EnginePtr m_engine;
    std::vector<std::vector<int64_t>> m_input_shapes;
    uint64_t m_input_count = 0;
    uint64_t m_input_size = 0;
    uint64_t m_output_size = 0;
};
