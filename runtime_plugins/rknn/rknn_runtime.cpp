/*
 * Finds out by reading files whether the board has a supported NPU and which runtime library is
 * installed, and offers the result as a device list. Construction runs the discovery and then the
 * base class's start-up; the chip name and version found there are kept and reused by the status
 * report. Both lookups share one helper that searches candidate files in order with a pattern.
 * Actual work goes to the handlers made by deviceHandlerCreate, which receive the chip name as
 * their device name.
 */
#include "runtime_plugins/rknn/rknn_runtime.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <regex>

#include <nlohmann/json.hpp>

#include "runtime_plugins/rknn/rknn_device_handler.h"
#include "runtime_plugins/rknn/rknn_trace.h"
#include "Utilities/kz_file_utilities.h"

namespace {

const char* const no_library_text = "librknnrt.so not found";

// The first match of pattern in the first candidate file (under the host's
// root) that exists and holds one: the whole match, or capture group 1.
// An existing file that cannot be read raises the file-reading error.
std::string firstMatchIn(std::initializer_list<const char*> candidates, const std::regex& pattern, size_t group)
{
    for (const char* candidate : candidates) {
        const std::string path = KZ::hostPath(candidate);
        std::error_code error;
        // The error_code form does not throw, so a path that cannot be examined counts as absent
        // and the next one is tried.
        if (!std::filesystem::exists(path, error)) {
            continue;
        }
        const std::string content = KZ::FileHelper::file2string(path, true);
        std::smatch match;
        // The search covers the string's full length, so zero bytes inside a device-tree entry or
        // a library binary do not end it. A file without a match falls through to the next
        // candidate.
        if (std::regex_search(content, match, pattern)) {
            return match[group].str();
        }
    }
    return std::string();
}

}  // namespace

RKNN_Runtime::RKNN_Runtime()
{
    KZ_TRACE_SCOPE(RKNN_Runtime, KZTrace::lvlDetailed, "RKNN_Runtime::constructor");
    initialize();
}

RKNN_Runtime::~RKNN_Runtime()
{
    terminate();  // the handlers stop before this runtime's members go
}

void RKNN_Runtime::initialize()
{
    // The list is filled before the base class's part, so whatever asks getSupportedDeviceTypes
    // from then on sees the finished result.
    enumerateDevices();
    KZ::AsyncRuntimeBase::initialize();
}

void RKNN_Runtime::enumerateDevices()
{
    KZ_TRACE_SCOPE(RKNN_Runtime, KZTrace::lvlDetailed, "RKNN_Runtime::enumerateDevices");
    // Emptied first, so that a repeated initialize does not list the device twice.
    m_devices.clear();
    m_npu_model_name = getNpuModelName();
    m_runtime_version = getLibrknnrtVersion();
    const bool found = !m_npu_model_name.empty();
    // One entry is added even when no chip is found, then with the name "NPU" and a count of 0.
    // The type stays listed without a usable device, and front() below is valid either way.
    m_devices.push_back({"RKNN", found ? m_npu_model_name : "NPU", found ? 1 : 0, KZ::RuntimeDeviceType::Traits(0)});
    KZ_TRACE_POINT_PRINTF(RKNN_Runtime, KZTrace::lvlDetailed, "RKNN_Runtime::enumerateDevices", "NPU count: %d, name: %s",
                          static_cast<int>(m_devices.front().m_device_count), m_devices.front().m_device_name.c_str());
}

std::string RKNN_Runtime::getNpuModelName()
{
    KZ_TRACE_SCOPE(RKNN_Runtime, KZTrace::lvlDetailed, "RKNN_Runtime::getNpuModelName");
    // Built at each use, not kept: a kept pattern is destroyed at exit while
    // another thread may still be building a runtime.
    const std::regex chip("RK[0-9]+", std::regex::ECMAScript | std::regex::icase);
    // Group 0 is the whole match: "rockchip,rk3588" yields "rk3588", and "RK3588S" yields "RK3588"
    // because the pattern stops after the digits.
    std::string name = firstMatchIn({"/proc/device-tree/model", "/sys/firmware/devicetree/base/compatible"}, chip, 0);
    if (name.empty()) {
        KZ_TRACE_POINT_PRINTF(RKNN_Runtime, KZTrace::lvlDetailed, "RKNN_Runtime::getNpuModelName", "%s",
                              "NPU model name not found.");
        return name;
    }
    KZ_TRACE_POINT_PRINTF(RKNN_Runtime, KZTrace::lvlDetailed, "RKNN_Runtime::getNpuModelName",
                          "Found NPU model name: %s", name.c_str());
    // Upper case matters beyond display: the name becomes the device name, and the handler's core
    // count depends on finding "RK3588" or "RK3576" in it. The unsigned char parameter keeps
    // toupper defined for bytes above 127.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::toupper(letter)); });
    return name;
}

std::string RKNN_Runtime::getLibrknnrtVersion()
{
    const std::regex banner("librknnrt version:\\s*(\\S+)", std::regex::ECMAScript);
    // Group 1 is the text after the colon up to the next white space, so "librknnrt version: 1.2.3
    // (abc)" yields "1.2.3". The library is read as a plain file here, not loaded.
    const std::string version = firstMatchIn({"/usr/lib/librknnrt.so", "/usr/local/lib/librknnrt.so"}, banner, 1);
    return version.empty() ? no_library_text : version;
}

std::vector<KZ::RuntimeDeviceType> RKNN_Runtime::getSupportedDeviceTypes() const
{
    return m_devices;
}

KZ::json RKNN_Runtime::getDeviceStatus(const std::string& device_name) const
{
    KZ_TRACE_SCOPE(RKNN_Runtime, KZTrace::lvlDetailed, "RKNN_Runtime::getDeviceStatus");
    const KZ::RuntimeDeviceType type = m_devices.find(device_name);
    KZ::json status = KZ::json::array();
    // A type with a count of 0 gives an empty array, not an error.
    for (int32_t index = 0; index < type.m_device_count; ++index) {
        status.push_back({{"@Index", static_cast<unsigned>(index)},
                          {"ModelName", m_npu_model_name},
                          {"RKNN_SDK_Version", m_runtime_version}});
    }
    return status;
}

std::shared_ptr<KZ::DeviceHandlerBase> RKNN_Runtime::deviceHandlerCreate(const std::string& device_name,
                                                                         size_t device_index)
{
    return std::make_shared<RKNN_DeviceHandler>(device_name, static_cast<int32_t>(device_index));
}
