// The floor of the large-frame benchmark (bench/server_large_frames.py): reads
// length-prefixed messages over TCP on 127.0.0.1 into one buffer reused for
// every message of a connection, and answers each with a few bytes, one
// thread per connection, no engine. Prints "listening PORT" and serves until
// its standard input closes.
//   bench_frame_sink

#include <cstdint>
#include <vector>

#include "bench/loopback_floor_server.h"

namespace {

using kzbench::readExactly;

void sink(int fd)
{
    std::vector<char> message;
    // A four-byte answer: the length prefix of two payload bytes, then "{}".
    const char answer[6] = {0, 0, 0, 2, '{', '}'};
    for (;;) {
        uint32_t length_be = 0;
        if (!readExactly(fd, &length_be, sizeof length_be)) {
            break;
        }
        const uint32_t length = ntohl(length_be);
        if (message.size() < length) {
            message.resize(length);
        }
        if (!readExactly(fd, message.data(), length) ||
            ::send(fd, answer, sizeof answer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof answer)) {
            break;
        }
    }
    ::close(fd);
}

}  // namespace

int main()
{
    return kzbench::loopbackServe("bench_frame_sink", &sink);
}
