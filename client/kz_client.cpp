/*
 * Turns the text of a server address into the matching client, and holds two helpers for the code
 * that streams frames. Client::create parses the text first, so a bad port raises before a client
 * is made, and the parsed protocol then picks the class. RunScope brackets a run of results with a
 * begin and an end call, and frameInputsCheck refuses a frame with an empty input.
 */
#include "client/kz_client.h"

#include <cerrno>
#include <cstdlib>

#include "Utilities/kz_error_handling.h"
#include "client/kz_client_asio.h"
#include "client/kz_client_http.h"

namespace KZ {

namespace {

constexpr const char* kHttpPrefix = "http://";
constexpr const char* kAsioPrefix = "asio://";

constexpr long kHighestPort = 65535;

// The decimal number strtol reads at the start of text (white space and a
// sign accepted, 0 without digits). A port outside 1..65535 is refused, since
// the resolver would silently take it modulo 65536.
int32_t portRead(const std::string& text, const std::string& address)
{
    // strtol sets errno on overflow but never clears it, so a stale ERANGE would refuse a good
    // port.
    errno = 0;
    const long port = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || port < 1 || port > kHighestPort) {
        KZ_ERROR_ADD(ERROR, ERR_INVALID_ADDRESS,
                     "Invalid port in server address '" + address + "': a port is a number from 1 to " +
                         std::to_string(kHighestPort));
    }
    return static_cast<int32_t>(port);
}

}  // namespace

ServerAddress ServerAddress::fromHostname(const std::string& text)
{
    ServerAddress address;
    std::string rest = text;
    for (const auto& [prefix, protocol] : {std::pair{kHttpPrefix, PROTOCOL_HTTP}, std::pair{kAsioPrefix, PROTOCOL_ASIO}}) {
        const size_t at = rest.find(prefix);
        if (at != std::string::npos) {
            address.protocol = protocol;
            rest = rest.substr(at + std::char_traits<char>::length(prefix));
            break;
        }
    }
    // Without a colon the default port applies; with one, "box:" gives port text "", read as 0 and
    // refused.
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
        address.host = rest;
        address.port = DEFAULT_SERVER_PORT;
    } else {
        address.host = rest.substr(0, colon);
        address.port = portRead(rest.substr(colon + 1), text);
    }
    return address;
}

std::string ServerAddress::toString() const
{
    const std::string plain = host + ":" + std::to_string(port);
    return protocol == PROTOCOL_HTTP ? kHttpPrefix + plain : plain;
}

void frameInputsCheck(const std::vector<std::vector<char>>& inputs, const char* operation)
{
    for (size_t index = 0; index < inputs.size(); ++index) {
        if (inputs[index].empty()) {
            KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                         std::string(operation) + ": input " + std::to_string(index) +
                             " of the frame is empty; every input needs at least one byte");
        }
    }
}

// Keeps the pointer, not a copy, so the observer must outlive the scope; a null or empty one makes
// both ends do nothing.
RunScope::RunScope(const Client::run_observer_t* run) : m_run(run != nullptr && *run ? run : nullptr)
{
    if (m_run == nullptr) {
        return;
    }
    try {
        (*m_run)(true);
    } catch (...) {
        // A begin that threw gets no matching end call.
        m_run = nullptr;
    }
}

RunScope::~RunScope()
{
    if (m_run == nullptr) {
        return;
    }
    // An exception leaving a destructor would terminate the program.
    try {
        (*m_run)(false);
    } catch (...) {
    }
}

std::shared_ptr<Client> Client::create(const std::string& address, uint64_t connection_timeout_ms,
                                       uint64_t inference_timeout_ms)
{
    const ServerAddress parsed = ServerAddress::fromHostname(address);
    if (parsed.protocol == ServerAddress::PROTOCOL_HTTP) {
        return std::make_shared<ClientHttp>(parsed, connection_timeout_ms, inference_timeout_ms);
    }
    return std::make_shared<ClientAsio>(parsed, connection_timeout_ms, inference_timeout_ms);
}

}  // namespace KZ
