// The server-side send operations and the version check of kz_task_server_asio.h.
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "Core/kz_task_server_asio.h"
#include "Utilities/kz_client_structs.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_json_helpers.h"

namespace KZ {

size_t jsonDataSend(main_protocol::socket_t& socket, const json& message, bool msgpack)
{
    if (message.empty()) {
        return main_protocol::write(socket, nullptr, 0, false);
    }
    const json prepared = messagePrepareJson(message);
    // Replies may carry client text: bytes that are not UTF-8 are replaced
    // rather than losing the whole reply.
    const std::string payload = msgpack ? JsonHelper::jsonSerializeStr(prepared) : JsonHelper::dumpText(prepared);
    return main_protocol::write(socket, payload.data(), payload.size(), false);
}

size_t responseSend(main_protocol::socket_t& socket, const json& message, bool msgpack)
{
    const std::string address = socket.remote_endpoint().address().to_string();
    try {
        return jsonDataSend(socket, message, msgpack);
    } catch (const std::exception& error) {
        KZ_WARNING_ADD(ERR_EXECUTION_FAILED, "Exception '" + std::string(error.what()) + "' while sending response '" +
                                                 JsonHelper::dumpText(message) + "' to client " + address);
    } catch (...) {
        KZ_WARNING_ADD(ERR_EXECUTION_FAILED, "Unknown exception while sending response '" +
                                                 JsonHelper::dumpText(message) + "' to client " + address);
    }
    return std::numeric_limits<size_t>::max();
}

void versionCheck(const json& message)
{
    if (!message.is_object() || !message.contains(PROTOCOL_VERSION_TAG)) {
        KZ_ERROR_ADD(ERROR, ERR_VERSION_NOT_SUPPORTED,
                     "ASIO AI server: Protocol version data is missing in the client message header. Please upgrade "
                     "your client software to the most recent version.");
    }
    const json& tag = message.at(PROTOCOL_VERSION_TAG);
    // Checked before converting: a huge or fractional number must not wrap
    // into the accepted range.
    const bool fits = jsonNumberFits<int32_t>(tag);
    const auto version = fits ? tag.get<int32_t>() : 0;
    const std::string range =
        "[" + std::to_string(PROTOCOL_VERSION_MIN) + ", " + std::to_string(PROTOCOL_VERSION_MAX) + "]";
    const bool older = fits ? version < PROTOCOL_VERSION_MIN : tag.get<double>() < 0;
    const std::string shown = fits ? std::to_string(version) : tag.dump();
    if (older) {
        KZ_ERROR_ADD(ERROR, ERR_VERSION_NOT_SUPPORTED,
                     "ASIO AI server: Client protocol version '" + shown +
                         "' is older than server-supported version range " + range +
                         ". Please upgrade your client software to the most recent version.");
    }
    if (!fits || version > PROTOCOL_VERSION_MAX) {
        KZ_ERROR_ADD(ERROR, ERR_VERSION_NOT_SUPPORTED,
                     "ASIO AI server: Client protocol version '" + shown +
                         "' is newer than server-supported version range " + range +
                         ". Please upgrade your server software to the most recent version.");
    }
}

}  // namespace KZ
