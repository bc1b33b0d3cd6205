// The floor of the round-trip benchmark (bench/tessaro_roundtrip.py): a plain
// echo of length-prefixed messages over TCP on 127.0.0.1, one thread per
// connection, no engine. Prints "listening PORT" and serves until its
// standard input closes.
//   bench_echo_server

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/loopback_floor_server.h"

namespace {

using kzbench::readExactly;

bool writeAll(int fd, const char* data, size_t count)
{
    while (count > 0) {
        const ssize_t sent = ::send(fd, data, count, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

void echo(int fd)
{
    std::string message;
    for (;;) {
        uint32_t length_be = 0;
        if (!readExactly(fd, &length_be, sizeof length_be)) {
            break;
        }
        const uint32_t length = ntohl(length_be);
        message.resize(sizeof length_be + length);
        std::memcpy(message.data(), &length_be, sizeof length_be);
        if (!readExactly(fd, message.data() + sizeof length_be, length) ||
            !writeAll(fd, message.data(), message.size())) {
            break;
        }
    }
    ::close(fd);
}

}  // namespace

int main()
{
    return kzbench::loopbackServe("bench_echo_server", &echo);
}
