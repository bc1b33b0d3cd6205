#pragma once
// A fake vendor runtime on the plug-in support framework, for the framework's
// tests, the conformance suite and the bench. Everything a test varies is set
// from outside:
// - devices: one device of type KZFAKE/FAKE1 per entry "kzfake<c>" (exactly
//   one character after the prefix, not a directory) under /dev of the host,
//   read through KZ_PLUGIN_SYSROOT; a second type KZFAKE/FAKE0 never has any;
// - traits of its device list: the number in KZF_FAKE_TRAITS (default 0);
// - the model file is JSON: "offset" (added to every byte, default 1) and
//   "delay_ms" (inference time, default 0);
// - a frame whose first tensor starts with the bytes "KZFAIL" completes with
//   "fake vendor: inference failed (frame <n>)"; one that starts with
//   "KZTHROW" makes the vendor start throw "fake vendor: start refused".
// Output: one KZ_UINT8 tensor per input tensor holding its bytes plus offset
// (modulo 256), completed on the device's own completion thread.
// Built with KZF_SINGLE_PROCESS, the runtime admits one process at a time.

#include <memory>
#include <string>
#include <vector>

#include "runtime_plugins/include/kz_plugin_async_support.h"

class KzfFakeRuntime : public KZ::AsyncRuntimeBase {
public:
    KzfFakeRuntime();
    ~KzfFakeRuntime() override;

    std::vector<KZ::RuntimeDeviceType> getSupportedDeviceTypes() const override { return m_device_types; }
    KZ::json getDeviceStatus(const std::string& device_name) const override;
    std::shared_ptr<KZ::DeviceHandlerBase> deviceHandlerCreate(const std::string& device_name,
                                                               size_t device_index) override;

private:
    RuntimeDeviceTypeVector m_device_types;
};
