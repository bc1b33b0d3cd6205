#pragma once
// The plug-ins the conformance suite runs, one row each. A new plug-in adds
// one line to the table below, and its plug-in target to the list in this
// directory's CMakeLists.txt.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kzconf {

using Bytes = std::vector<uint8_t>;

// The output tensors' bytes a plug-in gives for the input tensors' bytes.
using OutputRule = std::vector<Bytes> (*)(const std::vector<Bytes>& inputs);

inline std::vector<Bytes> sameBytes(const std::vector<Bytes>& inputs)
{
    return inputs;
}

// Output byte j is input byte j + j (modulo 256).
inline std::vector<Bytes> eachBytePlusIndex(const std::vector<Bytes>& inputs)
{
    std::vector<Bytes> outputs = inputs;
    for (Bytes& tensor : outputs) {
        for (size_t j = 0; j < tensor.size(); ++j) {
            tensor[j] = static_cast<uint8_t>(tensor[j] + j);
        }
    }
    return outputs;
}

inline std::vector<Bytes> eachBytePlus3(const std::vector<Bytes>& inputs)
{
    std::vector<Bytes> outputs = inputs;
    for (Bytes& tensor : outputs) {
        for (uint8_t& byte : tensor) {
            byte = static_cast<uint8_t>(byte + 3);
        }
    }
    return outputs;
}

struct ConformanceRow {
    const char* plugin;         // file stem of the .kzp
    const char* runtime_agent;  // the device type the row exercises
    const char* device_name;
    bool asynchronous;          // driven through forwardAsync, else Forward
    const char* model_file;     // contents of the model file the agents are made for
    OutputRule expected;        // outputs of a frame, from its inputs
    const char* failing_input;  // 8 bytes of a frame that fails on this plug-in alone
    const char* failure_text;   // what the failing frame's error text contains
    // The status text for a device name the plug-in does not know; null when
    // asking raises "Unrecognized device type <name>".
    const char* unknown_device_status;
    // "NAME=VALUE" set in the test process before the plug-in loads (a
    // stand-in vendor library's device scenario, say), or null.
    const char* environment;
    // A child forked after its parent ran a frame refuses the plug-in's
    // vendor library, whose state it cannot know sound.
    bool refuses_after_use;
    // The runtime admits one process at a time: a child forked while its
    // parent holds it finds it held, as any other process would.
    bool one_process;
};

inline std::ostream& operator<<(std::ostream& out, const ConformanceRow& row)
{
    return out << row.plugin << "/" << row.device_name;
}

// clang-format off
inline const std::vector<ConformanceRow> conformance_rows = {
    {"kzt_sync",    "KZTSYNC",  "S1",    false, "",                              sameBytes,     "KZFAIL00", "fixture inference failed", nullptr, nullptr, false, false},
    {"kzt_async",   "KZTASYNC", "A1",    true,  "",                              sameBytes,     "KZFAIL00", "fixture inference failed", nullptr, nullptr, false, false},
    {"kzp_fixture", "KZPASYNC", "PA1",   true,  "",                              sameBytes,     "KZFAIL00", "fixture frame failed", nullptr, nullptr, false, false},
    {"kzf_fake",    "KZFAKE",   "FAKE1", true,  R"({"offset": 3, "delay_ms": 1})", eachBytePlus3, "KZFAIL00", "fake vendor: inference failed", nullptr, nullptr, true, false},
    {"akida_plugin", "AKIDA",   "NSOC_V2", false, R"({"input_dims":[8],"outputs":[{"dims":[8],"type":"uint8"}],"fail_input_prefix":"KZFAIL00"})", eachBytePlusIndex, "KZFAIL00", "Akida: inference failed on a marked input", "[]",
     R"(KZ_STANDIN_AKIDA_SCENARIO={"devices":[{"hw_version":[188,0,0,2],"desc":"conformance"}]})", true, false},
    {"rknn_plugin", "RKNN", "RK3588", true, R"({"inputs":[{"dims":[1,8],"type":"uint8"}],"outputs":[{"dims":[1,8],"type":"uint8"}],"fail_input_prefix":"KZFAIL00"})", eachBytePlusIndex, "KZFAIL00", "rknn_run() failed: RKNN_ERR_INPUT_INVALID: Invalid input.", nullptr, nullptr, true, false},
    {"deepx_plugin", "DEEPX", "M1A", true, R"({"inputs":[{"shape":[8]}],"outputs":[{"shape":[8],"type":2}],"fail_input_prefix":"KZFAIL00"})", eachBytePlusIndex, "KZFAIL00", "DEEPX runtime error: Accelerator Run returned 0-sized output.", nullptr, R"(KZ_STANDIN_DXRT_SCENARIO={"devices":[{}]})", true, true},
};
// clang-format on

}  // namespace kzconf
