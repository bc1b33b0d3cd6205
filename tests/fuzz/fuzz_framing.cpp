// Fuzz target of the message framing: the input arrives on a connection as a
// peer would send it, and both readers take messages until the end.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include <asio/io_context.hpp>

#include "Utilities/kz_tensor_structs.h"
#include "server/kz_socket.h"

namespace {

// The bytes, already sent and the sending side shut, on a connected socket.
// Inputs stay far below the socket buffer, so writing never blocks.
bool feed(asio::io_context& io, KZ::main_protocol::socket_t& socket, const uint8_t* data, size_t size)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        return false;
    }
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    ::close(ends[1]);
    socket = KZ::main_protocol::socket_t(io);
    socket.assign(asio::ip::tcp::v4(), ends[0]);
    return true;
}

template <typename Read>
void readAll(const uint8_t* data, size_t size, Read read)
{
    asio::io_context io;
    KZ::main_protocol::socket_t socket(io);
    if (!feed(io, socket, data, size)) {
        return;
    }
    try {
        while (read(socket) != 0) {
        }
    } catch (const std::exception&) {
        // A cut message is reported, never a crash.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    readAll(data, size, [](KZ::main_protocol::socket_t& socket) {
        std::vector<char> buffer;
        return KZ::main_protocol::read(socket, buffer, false);
    });
    readAll(data, size, [](KZ::main_protocol::socket_t& socket) {
        KZ::BasicTensor tensor;
        return KZ::main_protocol::read(socket, &tensor, false);
    });
    return 0;
}
