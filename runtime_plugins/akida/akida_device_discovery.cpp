#include "runtime_plugins/akida/akida_device_discovery.h"

#include <nlohmann/json.hpp>

#include "runtime_plugins/akida/akida_arch_names.h"
#include "runtime_plugins/akida/akida_trace.h"
#include "runtime_plugins/akida/standin/akida.h"

namespace KZ {

std::map<std::string, int32_t> get_device_counts()
{
    // Filled without a lock: the core's first calls, made by one thread when
    // it loads the plug-in, fill it before any other call can come.
    static std::map<std::string, int32_t> counts;
    if (counts.empty()) {
        const std::vector<std::shared_ptr<akida::Device>> devices = akida::get_devices();
        KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlDetailed, "DozorEraroraVezad::get_device_counts",
                              "Akida: found %zu devices", devices.size());
        for (const auto& device : devices) {
            ++counts[akida_names::to_arch_string(device->version(), device->desc())];
        }
    }
    return counts;
}

nlohmann::json akidaDeviceStatus(const std::string& architecture)
{
    nlohmann::json status = nlohmann::json::array();
    const std::vector<std::shared_ptr<akida::Device>> devices = akida::get_devices();
    for (size_t i = 0; i < devices.size(); ++i) {
        const akida::Device& device = *devices[i];
        if (akida_names::to_arch_string(device.version(), device.desc()) != architecture) {
            continue;
        }
        // Keys come out in byte order: "@Index", "Desc", "SDKVersion".
        nlohmann::json entry;
        entry["@Index"] = i;
        entry["Desc"] = device.desc();
        if (i == 0) {
            entry["SDKVersion"] = akida::version();
        }
        status.push_back(std::move(entry));
    }
    return status;
}

}  // namespace KZ
