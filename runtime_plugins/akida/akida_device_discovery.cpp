#include "runtime_plugins/akida/akida_device_discovery.h"

#include <atomic>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime_plugins/akida/akida_arch_names.h"
#include "runtime_plugins/akida/akida_trace.h"
#include "runtime_plugins/akida/standin/akida.h"
#include "runtime_plugins/include/kz_vendor_library_use.h"

namespace KZ {

namespace {

using DeviceCounts = std::map<std::string, int32_t>;

// The counts once a device was found, published whole: a child forked while
// a thread of its parent was filling them finds none rather than half a map
// (and refuses the library, whose query that thread was in).
struct KnownCounts {
    std::atomic<const DeviceCounts*> counts{nullptr};
    ~KnownCounts() { delete counts.load(); }
};

KnownCounts g_known;

}  // namespace

DeviceCounts get_device_counts()
{
    if (const DeviceCounts* known = g_known.counts.load()) {
        return *known;
    }
    DeviceCounts counts;
    {
        const VendorLibraryQuery query;
        const std::vector<std::shared_ptr<akida::Device>> devices = akida::get_devices();
        KZ_TRACE_POINT_PRINTF(DozorEraroraVezad, KZTrace::lvlDetailed, "DozorEraroraVezad::get_device_counts",
                              "Akida: found %zu devices", devices.size());
        for (const auto& device : devices) {
            ++counts[akida_names::to_arch_string(device->version(), device->desc())];
        }
    }
    if (counts.empty()) {
        return counts;
    }
    auto made = std::make_unique<const DeviceCounts>(std::move(counts));
    const DeviceCounts* expected = nullptr;
    if (g_known.counts.compare_exchange_strong(expected, made.get())) {
        return *made.release();
    }
    return *expected;  // another call published first: the same library, the same counts
}

nlohmann::json akidaDeviceStatus(const std::string& architecture)
{
    nlohmann::json status = nlohmann::json::array();
    const VendorLibraryQuery query;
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
