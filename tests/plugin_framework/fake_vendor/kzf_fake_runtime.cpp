/*
 * Presents a configurable set of fake devices to the plug-in framework. The constructor reads the
 * environment and scans the device directory once, and status queries answer from the list stored
 * then, so entries that appear later go unnoticed.
 */
#include "tests/plugin_framework/fake_vendor/kzf_fake_runtime.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/plugin_framework/fake_vendor/kzf_fake_device_handler.h"

namespace {

namespace fs = std::filesystem;

// Entries "kzfake<c>" under the host's /dev, searched recursively.
int32_t fakeDeviceCount()
{
    std::error_code error;
    const fs::path dev(KZ::hostPath("/dev"));
    // With an error code instead of an exception, a missing or unreadable directory simply means
    // no devices.
    if (!fs::is_directory(dev, error)) {
        return 0;
    }
    int32_t count = 0;
    // An iteration error ends the scan without throwing, and the count reached so far stands.
    for (fs::recursive_directory_iterator entry(dev, fs::directory_options::skip_permission_denied, error), end;
         !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // "kzfake0" counts, while "kzfake" (6 characters) and "kzfake10" (8) do not.
        if (name.size() == 7 && name.compare(0, 6, "kzfake") == 0 && !entry->is_directory(error)) {
            ++count;
        }
    }
    return count;
}

uint64_t vendorTraits()
{
    const char* text = std::getenv("KZF_FAKE_TRAITS");
    // Base 0 lets the prefix choose the radix: "0x10" is 16, "010" is 8; text without a leading
    // number gives 0.
    return text == nullptr ? 0 : std::strtoull(text, nullptr, 0);
}

}  // namespace

KzfFakeRuntime::KzfFakeRuntime()
{
    const KZ::RuntimeDeviceType::Traits traits(vendorTraits());
    m_device_types.push_back({"KZFAKE", "FAKE1", fakeDeviceCount(), traits});
    m_device_types.push_back({"KZFAKE", "FAKE0", 0, traits});
#ifdef KZF_SINGLE_PROCESS
    m_single_process = true;
#endif
    // Called last, once the device list and the single-process flag have their final values.
    initialize();
}

KzfFakeRuntime::~KzfFakeRuntime()
{
    terminate();  // the handlers stop before this runtime's members go
}

KZ::json KzfFakeRuntime::getDeviceStatus(const std::string& device_name) const
{
    const KZ::RuntimeDeviceType type = m_device_types.find(device_name);
    KZ::json devices = KZ::json::array();
    for (int32_t index = 0; index < type.m_device_count; ++index) {
        // Two pairs with string keys form one object per device; a type with no devices yields an
        // empty array.
        devices.push_back({{"@Index", index}, {"Vendor", "fake"}});
    }
    return devices;
}

std::shared_ptr<KZ::DeviceHandlerBase> KzfFakeRuntime::deviceHandlerCreate(const std::string& device_name,
                                                                           size_t device_index)
{
    return std::make_shared<KzfFakeDeviceHandler>(device_name, static_cast<int32_t>(device_index));
}
