#pragma once
// The envelope of the TCP task protocol that clients and the server share:
// the protocol-version key and value, and the preparation of every outgoing
// command or reply.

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

}  // namespace KZ
