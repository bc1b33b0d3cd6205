#pragma once
// Settings of the task servers, read from the environment in this one place:
//   KZ_SERVER_BIND_ADDRESS    address the servers listen on (default 0.0.0.0)
//   KZ_SERVER_REMOTE_CONTROL  "1" lets peers other than the local host use
//                             device control and trace management (default off)
//   KZ_SERVER_HOSTNAME        name a server announces (see CoreTaskServer::getHostname)
//   KZ_SERVER_MAX_MESSAGE_BYTES  largest request body or WebSocket message the
//                             HTTP server takes (default 256 MiB)

#include <cstdint>
#include <string>

namespace KZ {
namespace ServerSettings {

// The IPv4 or IPv6 address text the task servers listen on.
std::string bindAddress();

// Whether device control and trace management are served to every peer.
bool remoteControlAllowed();

// KZ_SERVER_MAX_MESSAGE_BYTES as a positive whole number of bytes; unset,
// empty, zero or not a number gives the default of 256 MiB.
uint64_t maxMessageBytes();

}  // namespace ServerSettings
}  // namespace KZ
