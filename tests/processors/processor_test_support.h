#pragma once
// Helpers of the processor tests: a stream that collects what a processor
// writes, frames made of JSON text, and the set-up the task runner would give
// a processor (job id, document, ordered stream, device mask, worker pool).

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_data_stream.h"
#include "Core/kz_data_stream_ordered.h"
#include "Core/kz_pipeline_processor_base.h"
#include "Utilities/kz_micro_thread_pool.h"
#include "Utilities/kz_tensor_structs.h"

namespace kzptest {

using KZ::json;

// Records every result in the order it arrives.
class CollectingStream : public KZ::CoreDataStreamIf {
public:
    bool frameRead(KZ::BasicTensorVector&, int*) override { return false; }

    void resultWrite(json&& result, int frame_number) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_results.emplace_back(frame_number, std::move(result));
        m_changed.notify_all();
    }

    std::vector<std::pair<int, json>> results()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_results;
    }

    // Frame numbers in arrival order.
    std::vector<int> frameNumbers()
    {
        std::vector<int> numbers;
        for (const auto& entry : results()) {
            numbers.push_back(entry.first);
        }
        return numbers;
    }

    // Waits (generously bounded) until at least count results arrived.
    bool waitForCount(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_results.size() >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<int, json>> m_results;
};

// A byte tensor holding text.
inline KZ::BasicTensor textTensor(const std::string& text)
{
    KZ::BasicTensor tensor;
    tensor.alloc<char>(0, "", {text.size()}, KZ::BasicTensor::quant_params_t(), nullptr);
    if (!text.empty()) {
        std::memcpy(tensor.m_data, text.data(), text.size());
    }
    return tensor;
}

// A frame of one byte tensor per text.
inline KZ::BasicTensorVector textFrame(const std::vector<std::string>& texts)
{
    KZ::BasicTensorVector frame;
    for (const std::string& text : texts) {
        frame.push_back(textTensor(text));
    }
    return frame;
}

// 0, 1, 2, ... count - 1.
inline std::vector<int> framesUpTo(int count)
{
    std::vector<int> numbers;
    for (int n = 0; n < count; ++n) {
        numbers.push_back(n);
    }
    return numbers;
}

// What the task runner gives a processor: a job id, the document (with the
// device mask written into DEVICE), an ordering stream in front of the
// collecting stream, the mask and a worker pool.
struct ProcessorRig {
    explicit ProcessorRig(size_t workers = 4)
        : pool(std::make_shared<KZ::MicroThreadPool>(workers)),
          sink(std::make_shared<CollectingStream>()),
          ordered(std::make_shared<KZ::CoreDataStreamOrdered>(sink))
    {
    }

    // Runs the tasks still queued and joins the workers, so no task outlives
    // the test's objects.
    ~ProcessorRig() { pool->stop(); }

    ProcessorRig(const ProcessorRig&) = delete;
    ProcessorRig& operator=(const ProcessorRig&) = delete;

    void configure(KZ::CorePipelineProcessorIf& processor, json document, uint64_t device_mask, int job_id = 1)
    {
        document["DEVICE"][0]["DeviceMask"] = device_mask;
        processor.jobIdSet(job_id);
        processor.modelParams() = KZ::ModelParams<KZ::ModelParamsWriteAccess>(document);
        processor.dataStreamSet(ordered);
        processor.deviceMaskSet(device_mask);
        processor.workerPoolSet(pool);
    }

    std::shared_ptr<KZ::MicroThreadPool> pool;
    std::shared_ptr<CollectingStream> sink;
    std::shared_ptr<KZ::CoreDataStreamOrdered> ordered;
};

}  // namespace kzptest
