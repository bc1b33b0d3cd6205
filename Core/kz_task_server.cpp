#include "Core/kz_task_server.h"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include <asio/ip/address.hpp>

#include "Core/kz_task_server_asio.h"
#include "Core/kz_task_server_http.h"
#include "Utilities/kz_error_handling.h"

namespace KZ {

std::shared_ptr<CoreTaskServer> CoreTaskServer::create(ServerType type, int port, bool start_now,
                                                       const std::string& zoo_dir)
{
    switch (type) {
        case ServerType::Asio:
            return std::make_shared<CoreTaskServerAsio>(port, start_now, zoo_dir);
        case ServerType::Http:
            return std::make_shared<CoreTaskServerHttp>(port, start_now, zoo_dir);
        default:
            return nullptr;
    }
}

bool CoreTaskServer::sendToServer(ServerType type, const std::string& message, std::string* response,
                                  const std::string& host, int port)
{
    if (type == ServerType::Asio) {
        return CoreTaskServerAsio::sendToServer(message, response, host, port);
    }
    if (type == ServerType::Http && response != nullptr) {
        return CoreTaskServerHttp::sendToServer(message, *response, host, port);
    }
    return false;
}

std::string CoreTaskServer::getHostname(bool env_only)
{
    if (const char* configured = std::getenv("KZ_SERVER_HOSTNAME")) {
        return configured;
    }
    if (env_only) {
        return std::string();
    }
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return std::string();
    }
    return std::string(name.data());
}

int CoreTaskServer::portChecked(int port, const char* server)
{
    if (port < 0 || port > 65535) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     std::string(server) + ": port " + std::to_string(port) + " is outside the range 0..65535");
    }
    return port;
}

void CoreTaskServer::checkRemote(const std::string& address, const char* operation)
{
    // The exact loopback address, not any text containing it: "127.0.0.12"
    // or "::ffff:10.127.0.1" must not pass, and a peer bound to another
    // loopback address plays a remote client in tests.
    asio::error_code ec;
    asio::ip::address peer = asio::ip::make_address(address, ec);
    if (!ec && peer.is_v6() && peer.to_v6().is_v4_mapped()) {
        peer = asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6());
    }
    const bool local = !ec && ((peer.is_v4() && peer.to_v4() == asio::ip::address_v4::loopback()) ||
                               (peer.is_v6() && peer.to_v6() == asio::ip::address_v6::loopback()));
    if (!local) {
        KZ_ERROR_ADD(ERROR, ERR_NOT_SUPPORTED, std::string("Server ") + operation + " from remote client is prohibited");
    }
}

}  // namespace KZ
