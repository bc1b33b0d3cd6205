#pragma once
// What the benchmarks' bare floor servers share: exact reads of
// length-prefixed messages, and a TCP listener on 127.0.0.1 that prints
// "listening PORT", serves each connection on a thread of its own and stops
// once standard input closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <thread>

namespace kzbench {

inline bool readExactly(int fd, void* data, size_t count)
{
    auto* bytes = static_cast<char*>(data);
    while (count > 0) {
        const ssize_t got = ::recv(fd, bytes, count, 0);
        if (got <= 0) {
            return false;
        }
        bytes += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

// Runs serve(fd) for every connection (serve closes fd); name prefixes an
// error. The exit status for main.
inline int loopbackServe(const char* name, void (*serve)(int fd))
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror(name);
        return 1;
    }
    std::printf("listening %u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    std::thread accepting([listener, serve] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::thread(serve, fd).detach();
        }
    });
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    accepting.join();
    return 0;
}

}  // namespace kzbench
