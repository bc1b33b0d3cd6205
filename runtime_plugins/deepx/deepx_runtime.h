#pragma once
// The vendor runtime of the DEEPX plug-in: counts the accelerators by their
// device nodes ("dxrt?" below the host's /dev), reports their status through
// the DEEPX runtime library and has the base run one DeepX_DeviceHandler per
// accelerator. The library admits one process at a time, so the runtime
// takes the framework's process-wide lock: in a second process its creation
// fails and the host skips the plug-in.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime_plugins/include/kz_plugin_async_support.h"

namespace dxrt {
class Device;
}

class DeepX_Runtime : public KZ::AsyncRuntimeBase {
public:
    // Reads the library's task load (a failure leaves no runtime), counts
    // the accelerators and starts their handlers.
    DeepX_Runtime();
    ~DeepX_Runtime() override;

    std::vector<KZ::RuntimeDeviceType> getSupportedDeviceTypes() const override;
    // One status object per accelerator of the type, "@Index" from 0. Raises
    // the refusal in a forked child that may not use the library.
    KZ::json getDeviceStatus(const std::string& device_name) const override;
    std::shared_ptr<KZ::DeviceHandlerBase> deviceHandlerCreate(const std::string& device_name,
                                                               size_t device_index) override;
    void initialize() override;

    // The status object of one accelerator (without "@Index").
    static KZ::json getDeviceInfo(std::shared_ptr<dxrt::Device> device);

private:
    RuntimeDeviceTypeVector m_devices;
    int m_task_max_load = 0;
};
