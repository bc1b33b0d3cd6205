#pragma once
// The TCP sockets of this process, found by their ports, for tests that check
// how a server or client set up its own end of a connection.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kztest {

// The descriptors of this process's connected IPv4 sockets whose own port
// is local_port and whose peer's port is peer_port (0: any port).
inline std::vector<int> connectionSockets(uint16_t local_port, uint16_t peer_port)
{
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
            continue;
        }
        if ((local_port == 0 || ntohs(local.sin_port) == local_port) &&
            (peer_port == 0 || ntohs(peer.sin_port) == peer_port)) {
            found.push_back(fd);
        }
    }
    return found;
}

// Whether the socket sends without delay (TCP_NODELAY).
inline bool noDelay(int fd)
{
    int value = 0;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0 && value != 0;
}

}  // namespace kztest
