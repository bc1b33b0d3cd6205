#pragma once
// The fake vendor's worker of one device: "runs" a task on its completion
// thread after the model's delay (see kzf_fake_runtime.h).

#include <cstdint>
#include <memory>
#include <string>

#include "runtime_plugins/include/kz_plugin_async_support.h"
#include "Utilities/kz_micro_thread_pool.h"

struct KzfFakeModel {
    int offset = 1;
    double delay_ms = 0;
};

class KzfFakeDeviceHandler : public KZ::DeviceHandlerBase {
public:
    KzfFakeDeviceHandler(const std::string& device_name, int32_t device_index);
    ~KzfFakeDeviceHandler() override;

    void forwardAsync(KZ::AsyncTaskPtr task) override;
    void inferenceLoopCleanup() override;

private:
    std::shared_ptr<const KzfFakeModel> modelOf(const KZ::AsyncTask& task);

    KZ::LRUCacheBase<KzfFakeModel, std::shared_ptr<const KzfFakeModel>> m_models{8};
    KZ::MicroThreadPool m_completions{1};
};
