#pragma once
// The worker of one NPU. It keeps the eight most recently used models loaded
// (one context per NPU core each), prepares each task on its handler thread
// on the context its frame number selects, and runs the inference on a pool
// with one worker per core, so that the cores of a multi-core NPU run frames
// at the same time.
//
// Lifetime contract:
// - Every task handed to forwardAsync is completed once: with an error text
//   when loading or preparing fails (the model then leaves the cache), else by
//   RKNN_Model::run on a pool worker.
// - inferenceLoopCleanup returns only when every inference handed to the pool
//   has ended and called its completion.
// - Destruction stops the pool first, then releases the cached models.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "runtime_plugins/include/kz_plugin_async_support.h"
#include "Utilities/kz_micro_thread_pool.h"

class RKNN_Model;

class RKNN_DeviceHandler : public KZ::DeviceHandlerBase {
public:
    static constexpr uint64_t MODEL_CACHE_CAPACITY = 8;

    RKNN_DeviceHandler(const std::string& device_name, int32_t device_index);
    ~RKNN_DeviceHandler() override;

    void forwardAsync(KZ::AsyncTaskPtr task) override;
    void inferenceLoopCleanup() override;

    // 3 for a name containing "RK3588", else 2 for "RK3576", else 1.
    static uint64_t coreCountOf(const std::string& device_name);
    // The key of a task's model: its path and the document's "Checksum" (empty
    // without one) as a pair, written unambiguously: the path's length, ':',
    // the path, then the checksum.
    static std::string cacheKey(const KZ::AsyncTask& task);

    uint64_t coreCount() const { return m_core_count; }

private:
    std::shared_ptr<RKNN_Model> modelFor(const KZ::AsyncTaskPtr& task, const std::string& key);
    void inFlightChange(int32_t delta);
    // On a pool worker: the inference of a prepared task.
    void poolRun(KZ::AsyncTaskPtr task, std::shared_ptr<RKNN_Model> model);

    const uint64_t m_core_count;
    // Touched only on the handler thread.
    KZ::LRUCacheBase<RKNN_Model, std::shared_ptr<RKNN_Model>> m_models{MODEL_CACHE_CAPACITY};
    int32_t m_in_flight = 0;
    std::mutex m_in_flight_mutex;
    std::condition_variable m_in_flight_changed;
    // Last: destroyed first, so no pool task outlives what it uses.
    KZ::MicroThreadPool m_pool;
};
