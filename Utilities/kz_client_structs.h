#pragma once
// What clients and the servers share: the envelope of the TCP task protocol
// (the protocol-version key and value, and the preparation of every outgoing
// command or reply) and the vocabulary of device-control requests.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace KZ {

using json = nlohmann::json;

// Key of the protocol version in every command and command reply.
inline constexpr const char* PROTOCOL_VERSION_TAG = "VERSION";
// The protocol version this build speaks; the server accepts exactly this range.
inline constexpr int PROTOCOL_VERSION = 4;
inline constexpr int PROTOCOL_VERSION_MIN = 4;
inline constexpr int PROTOCOL_VERSION_MAX = 4;

// A copy of message with "VERSION": 4 added unless it holds "VERSION" already
// (an existing value is never overwritten). message must be a JSON object;
// anything else fails the assertion "in.is_object()".
json messagePrepareJson(const json& in);

// Member names of a device-control request. The resource allocator reads only
// CTRL_ARGS; the others are the vocabulary in which the servers and clients
// build the "args" object for the maker's Tarn device.
namespace DEVCTL {

inline constexpr const char* CTRL_ARGS = "args";
inline constexpr const char* CTRL_DEV_IDX = "dev_idx";
inline constexpr const char* CTRL_DEV_BUS = "bus";
inline constexpr const char* CTRL_DEV_DEV = "dev";
inline constexpr const char* CTRL_DEV_PORT = "port";
inline constexpr const char* CTRL_DEV_FUNC = "func";
inline constexpr const char* CTRL_TYPE = "req_type";
inline constexpr const char* CTRL_TYPE_INFO = "info";
inline constexpr const char* CTRL_TYPE_POWER_CONTROL = "pwc";
inline constexpr const char* CTRL_TYPE_REG_RD = "regrd";
inline constexpr const char* CTRL_TYPE_REG_WR = "regwr";
inline constexpr const char* CTRL_POWER_CONTROL_SFX = "sfx";
inline constexpr const char* CTRL_POWER_CONTROL_VAL = "val";
inline constexpr const char* CTRL_POWER_CONTROL_CTRL = "control";
inline constexpr const char* CTRL_POWER_CONTROL_OPSTAT = "opstat";
inline constexpr const char* CTRL_POWER_CONTROL_OP = "op";
inline constexpr const char* CTRL_POWER_CONTROL_IGN_LIM = "ign";

}  // namespace DEVCTL

// A power-control request.
struct ControlReq {
    int32_t control = 0;
    int32_t opstat = 0;
    int32_t op = 0;
    std::string sfx;
    uint32_t val = 0;
    bool ign = false;
};

// A device-information request: which kinds of information to report.
struct InfoReq {
    bool hw = false;
    bool sw = false;
    bool fw = false;
    bool pwr = false;
    bool stats = false;
};

// Replace target with {"control", "ign", "op", "opstat", "sfx", "val"}.
void to_json(json& target, const ControlReq& request);
// Replace target with {"fw", "hw", "pwr", "stats", "sw"}.
void to_json(json& target, const InfoReq& request);

}  // namespace KZ
