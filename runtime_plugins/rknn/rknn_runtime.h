#pragma once
// The vendor runtime of the RKNN plug-in: finds the board's NPU chip in the
// device tree and the installed NPU runtime library's version, reports one
// device type with at most one device, and has one RKNN_DeviceHandler per
// device. Several processes may use the NPU at once: no process-wide lock.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "runtime_plugins/include/kz_plugin_async_support.h"

class RKNN_Runtime : public KZ::AsyncRuntimeBase {
public:
    // Discovers the device and starts its handler thread. A device-tree file
    // that exists but cannot be read raises "Error reading file <path>".
    RKNN_Runtime();
    ~RKNN_Runtime() override;

    std::vector<KZ::RuntimeDeviceType> getSupportedDeviceTypes() const override;
    // [{"@Index", "ModelName", "RKNN_SDK_Version"}] per device of the type;
    // an unknown name raises "Unrecognized device type <name>".
    KZ::json getDeviceStatus(const std::string& device_name) const override;
    std::shared_ptr<KZ::DeviceHandlerBase> deviceHandlerCreate(const std::string& device_name,
                                                               size_t device_index) override;
    void initialize() override;

    // The chip name ("RK3588") of the first device-tree file that names one, in
    // upper case; empty when none does.
    static std::string getNpuModelName();
    // The version in the banner of the first runtime library file that carries
    // one, or "librknnrt.so not found".
    static std::string getLibrknnrtVersion();

private:
    void enumerateDevices();

    RuntimeDeviceTypeVector m_devices;
    std::string m_npu_model_name;
    std::string m_runtime_version;
};
