#include "Core/kz_task_server_command.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Utilities/kz_client_structs.h"
#include "Utilities/kz_error_handling.h"

namespace KZ {

namespace {

// "dev_ctrl" asking only for information ({"args": {"req_type": "info"}}).
bool deviceInfoRequest(const json& request)
{
    const auto args = request.find(DEVCTL::CTRL_ARGS);
    if (args == request.end() || !args->is_object()) {
        return false;
    }
    const auto type = args->find(DEVCTL::CTRL_TYPE);
    return type != args->end() && type->is_string() && type->get_ref<const std::string&>() == DEVCTL::CTRL_TYPE_INFO;
}

void argsRequire(const ServerCommand& command)
{
    if (!command.request.contains("args")) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "ASIO AI server: '" + command.op + "' request: 'args' is missing");
    }
}

}  // namespace

int32_t sleepMicroseconds(double ms)
{
    if (!(ms > 0)) {
        return 0;
    }
    const double us = ms * 1000.0;
    if (us >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(us);
}

const std::array<const char*, 9>& serverCommandNames()
{
    // String literals: a command's trace label points at one, and server
    // threads may still be tracing while the process exits.
    static constexpr std::array<const char*, 9> names = {"sleep",        "stream",     "dev_ctrl",
                                                         "trace_manage", "modelzoo",   "label_dictionary",
                                                         "system_info",  "zoo_manage", "shutdown"};
    return names;
}

json commandParse(const std::vector<char>& message)
{
    return commandParse(message.data(), message.size());
}

json commandParse(const char* text, size_t size)
{
    return JsonHelper::parse(text, size, __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__);
}

std::string commandOpGet(const json& request, const std::string& address)
{
    std::string op;
    if (request.is_object() && request.contains("op")) {
        op = request.at("op").get<std::string>();
    }
    if (op.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "ASIO AI server: Message header from client '" + address + "' does not contain op");
    }
    return op;
}

ServerCommand commandResolve(json request, const std::string& op, const std::string& address)
{
    const auto& names = serverCommandNames();
    const auto name = std::find_if(names.begin(), names.end(), [&op](const char* known) { return op == known; });
    if (name == names.end()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     "ASIO AI server: Unsupported op '" + op + "' requested from client '" + address + "'.");
    }
    ServerCommand command;
    command.op = op;
    command.trace_label = *name;
    command.request = std::move(request);
    if (op == "shutdown") {
        command.privileged_operation = "shutdown";
    } else if (op == "zoo_manage") {
        command.privileged_operation = "model zoo management";
    } else if (op == "trace_manage") {
        command.privileged_operation = "trace management";
        command.remote_control_opens = true;
    } else if (op == "dev_ctrl" && !deviceInfoRequest(command.request)) {
        command.privileged_operation = "device control";
        command.remote_control_opens = true;
    }
    return command;
}

void commandArgumentsDecode(ServerCommand& command)
{
    const json& request = command.request;
    if (command.op == "sleep") {
        if (request.contains("sleep_time_ms")) {
            command.sleep_us = sleepMicroseconds(request.at("sleep_time_ms").get<double>());
        }
    } else if (command.op == "trace_manage" || command.op == "zoo_manage") {
        argsRequire(command);
    } else if (command.op == "shutdown") {
        command.force_shutdown = request.value("force_shutdown", json(false)).get<bool>();
        const json exit_code = request.value("exit_code", json(0));
        if (!jsonNumberFits<int32_t>(exit_code)) {
            throw json::out_of_range::create(406, "exit_code " + exit_code.dump() + " is out of range", nullptr);
        }
        command.exit_code = exit_code.get<int32_t>();
    }
}

}  // namespace KZ
