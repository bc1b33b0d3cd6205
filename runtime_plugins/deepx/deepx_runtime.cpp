#include "runtime_plugins/deepx/deepx_runtime.h"

#include <nlohmann/json.hpp>

#include "runtime_plugins/deepx/deepx_device_handler.h"
#include "runtime_plugins/deepx/deepx_trace.h"
#include "runtime_plugins/deepx/standin/dxrt.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_file_utilities.h"

KZ_TRACE_GROUP_DEFINE(DeepX_Runtime);

namespace {

const KZTrace::TraceGroupsRegistration registration({KZ_TRACE_GROUP_ENTRY(DeepX_Runtime)});

}  // namespace

DeepX_Runtime::DeepX_Runtime()
{
    KZ_TRACE_SCOPE(DeepX_Runtime, KZTrace::lvlDetailed, "DeepX_Runtime::constructor");
    // Read here rather than while the plug-in is opened: a library that
    // cannot answer fails the runtime's creation, which the host reports
    // by skipping the plug-in. A forked child that may not use the library
    // never asks it: the runtime still lists its devices, and each frame and
    // status there gives the refusal's text.
    if (KZ::vendorLibraryRefusal().empty()) {
        const KZ::VendorLibraryQuery query;
        m_task_max_load = dxrt::GetTaskMaxLoad();
    }
    initialize();
}

DeepX_Runtime::~DeepX_Runtime()
{
    terminate();  // the handlers stop before this runtime's members go
}

void DeepX_Runtime::initialize()
{
    m_devices.clear();
    const int count = KZ::FileHelper::count_files_matching_wildcard(KZ::hostPath("/dev"), "dxrt?");
    m_devices.push_back({"DEEPX", "M1A", count, KZ::RuntimeDeviceType::Traits(0)});
    m_single_process = true;
    KZ::AsyncRuntimeBase::initialize();
}

std::vector<KZ::RuntimeDeviceType> DeepX_Runtime::getSupportedDeviceTypes() const
{
    return m_devices;
}

std::shared_ptr<KZ::DeviceHandlerBase> DeepX_Runtime::deviceHandlerCreate(const std::string& device_name,
                                                                          size_t device_index)
{
    return std::make_shared<DeepX_DeviceHandler>(device_name, static_cast<int32_t>(device_index), m_task_max_load);
}

KZ::json DeepX_Runtime::getDeviceStatus(const std::string& device_name) const
{
    KZ_TRACE_SCOPE(DeepX_Runtime, KZTrace::lvlDetailed, "DeepX_Runtime::getDeviceStatus");
    const KZ::RuntimeDeviceType type = m_devices.find(device_name);
    KZ::json status = KZ::json::array();
    if (type.m_device_count <= 0) {
        return status;
    }
    const KZ::VendorLibraryQuery query;
    const std::vector<std::shared_ptr<dxrt::Device>> devices = dxrt::CheckDevices();
    for (int32_t index = 0; index < type.m_device_count; ++index) {
        // The library may list fewer accelerators than there are device
        // nodes (one was lost): the missing one's status cannot be read.
        if (static_cast<size_t>(index) >= devices.size() || !devices[static_cast<size_t>(index)]) {
            KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_DEVICE_NOT_FOUND,
                         "DEEPX runtime error: the runtime lists " + std::to_string(devices.size()) +
                             " accelerators; the accelerator with index " + std::to_string(index) + " is missing");
        }
        KZ::json device = getDeviceInfo(devices[static_cast<size_t>(index)]);
        device["@Index"] = static_cast<uint64_t>(index);
        status.push_back(std::move(device));
    }
    return status;
}

KZ::json DeepX_Runtime::getDeviceInfo(std::shared_ptr<dxrt::Device> device)
{
    const dxrt::DeviceStatus status = dxrt::DeviceStatus::GetCurrentStatus(std::move(device));
    const dxrt::DeviceInfo info = status.Info();
    KZ::json channels = KZ::json::array();
    for (int32_t channel = 0; channel < info.num_dma_ch; ++channel) {
        channels.push_back({{"Channel #", channel},
                            {"Temperature, C", status.Temperature(channel)},
                            {"Voltage, mV", status.Voltage(channel)},
                            {"Clock, MHz", status.NpuClock(channel)}});
    }
    return {{"Type", status.DeviceTypeStr()},
            {"Variant", status.DeviceVariantStr()},
            {"Memory Size, MB", info.mem_size >> 20},
            {"Board Type", status.BoardTypeStr()},
            {"DDR Frequency, MHz", info.ddr_freq},
            {"DDR Type", status.MemoryTypeStr()},
            {"Number of DMA Channels", static_cast<uint32_t>(info.num_dma_ch < 0 ? 0 : info.num_dma_ch)},
            {"DMA Channels Status", channels}};
}
