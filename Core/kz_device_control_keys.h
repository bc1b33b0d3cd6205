#pragma once
// Member names of a device-control request. The resource allocator reads only
// CTRL_ARGS; the others are the vocabulary in which the servers build the
// "args" object for the maker's Tarn device.

#include <string>

namespace KZ {
namespace DEVCTL {

inline const std::string CTRL_ARGS = "args";
inline const std::string CTRL_DEV_IDX = "dev_idx";
inline const std::string CTRL_TYPE = "req_type";
inline const std::string CTRL_TYPE_INFO = "info";
inline const std::string CTRL_TYPE_POWER_CONTROL = "pwc";
inline const std::string CTRL_POWER_CONTROL_SFX = "sfx";
inline const std::string CTRL_POWER_CONTROL_CTRL = "control";
inline const std::string CTRL_POWER_CONTROL_OPSTAT = "opstat";
inline const std::string CTRL_POWER_CONTROL_OP = "op";
inline const std::string CTRL_POWER_CONTROL_IGN_LIM = "ign";

}  // namespace DEVCTL
}  // namespace KZ
