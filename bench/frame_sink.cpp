// The floor of the large-frame benchmark (bench/server_large_frames.py): reads
// length-prefixed messages over TCP on 127.0.0.1 into one buffer reused for
// every message of a connection, and answers each with a few bytes, one
// thread per connection, no engine. Prints "listening PORT" and serves until
// its standard input closes.
//   bench_frame_sink

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

bool readExactly(int fd, void* data, size_t count)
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

void sink(int fd)
{
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("bench_frame_sink");
        return 1;
    }
    std::printf("listening %u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    std::thread accepting([listener] {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            std::thread(sink, fd).detach();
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
