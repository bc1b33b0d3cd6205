// Fuzz target of command decoding: the input is one command message as the
// server receives it; every decoding step runs, no action does.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "Core/kz_task_server_asio.h"
#include "Core/kz_task_server_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<char> message(data, data + size);
    const std::string address = "127.0.0.1";
    try {
        KZ::json request = KZ::commandParse(message);
        const std::string op = KZ::commandOpGet(request, address);
        KZ::versionCheck(request);
        KZ::ServerCommand command = KZ::commandResolve(std::move(request), op, address);
        KZ::commandArgumentsDecode(command);
    } catch (const std::exception&) {
        // Refused commands become error replies.
    }
    return 0;
}
