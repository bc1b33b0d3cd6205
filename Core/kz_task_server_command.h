#pragma once
// Decoding one command of the TCP task protocol, without carrying it out:
// parsing, the operation name, the protocol version, which local-client check
// guards it, and its arguments. The server decodes in these steps so that its
// access record can name the operation even when a later step fails; the
// fuzz target runs the same steps on arbitrary bytes.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/kz_json_helpers.h"

namespace KZ {

struct ServerCommand {
    std::string op;  // one of the names in serverCommandNames()
    json request;    // the whole command object
    const char* trace_label = nullptr;  // op as a static text, for trace records

    // The operation name the local-client check reports, or nullptr when the
    // command is open to every peer.
    const char* privileged_operation = nullptr;
    // Whether KZ_SERVER_REMOTE_CONTROL=1 opens the command to every peer.
    bool remote_control_opens = false;

    // Arguments, filled by commandArgumentsDecode.
    int32_t sleep_us = 0;         // "sleep": whole microseconds, 0: no sleep
    bool force_shutdown = false;  // "shutdown"
    int32_t exit_code = 0;        // "shutdown"
};

// Milliseconds of a sleep request as whole microseconds: 0 for values that
// are not above 0 (NaN included), truncated toward zero, saturating at the
// largest 32-bit value.
int32_t sleepMicroseconds(double ms);

// The nine operations the TCP server serves.
const std::array<const char*, 9>& serverCommandNames();

// Step 1: the message text parsed as JSON (KZException, id 21, on failure).
json commandParse(const std::vector<char>& message);
json commandParse(const char* text, size_t size);

// Step 2: the "op" of the command; raises "ASIO AI server: Message header from
// client '<address>' does not contain op" (id 5) when the message is not an
// object or holds no op, the JSON library's type error for an op that is not
// a string.
std::string commandOpGet(const json& request, const std::string& address);

// Step 3 is versionCheck (kz_task_server_asio.h). Step 4: the command with its
// local-client rule; raises "ASIO AI server: Unsupported op '<op>' requested
// from client '<address>'." (id 5) for an unknown op.
ServerCommand commandResolve(json request, const std::string& op, const std::string& address);

// Step 5, after the local-client check: reads and checks the arguments the
// op uses; raises for a missing "args" of "trace_manage" and "zoo_manage"
// ("'args' is missing", id 5), the JSON library's type errors for values of
// the wrong kind, and out-of-range errors for an "exit_code" beyond 32 bits.
void commandArgumentsDecode(ServerCommand& command);

}  // namespace KZ
