#pragma once
// Settings of the task servers, read from the environment in this one place:
//   KZ_SERVER_BIND_ADDRESS    address the servers listen on (default 0.0.0.0)
//   KZ_SERVER_REMOTE_CONTROL  "1" lets peers other than the local host use
//                             device control and trace management (default off)
//   KZ_SERVER_HOSTNAME        name a server announces (see CoreTaskServer::getHostname)

#include <string>

namespace KZ {
namespace ServerSettings {

// The IPv4 or IPv6 address text the task servers listen on.
std::string bindAddress();

// Whether device control and trace management are served to every peer.
bool remoteControlAllowed();

}  // namespace ServerSettings
}  // namespace KZ
