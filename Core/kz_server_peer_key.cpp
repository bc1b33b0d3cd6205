#include "Core/kz_server_peer_key.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace KZ {

std::string serverPeerKey(const std::string& address)
{
    in6_addr v6{};
    if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &v6) != 1 ||
        !IN6_IS_ADDR_V4MAPPED(&v6)) {
        return address;
    }
    in_addr v4{};
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) {
        return address;
    }
    return text;
}

}  // namespace KZ
