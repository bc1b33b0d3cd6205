#pragma once
// A connected pair of blocking TCP sockets over 127.0.0.1 on a free port:
// "local" is the side under test, "peer" plays the other end of the wire.

#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace kztest {

struct LoopbackPair {
    asio::io_context io;
    asio::ip::tcp::socket local{io};
    asio::ip::tcp::socket peer{io};

    LoopbackPair()
    {
        asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // The kernel completes the handshake from the listen backlog, so a
        // blocking connect followed by accept works on one thread.
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(local);
    }

    void peerSend(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }

    void peerSendHeader(uint32_t length)
    {
        const unsigned char header[4] = {static_cast<unsigned char>(length >> 24),
                                         static_cast<unsigned char>(length >> 16),
                                         static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
        asio::write(peer, asio::buffer(header, sizeof(header)));
    }

    void peerSendMessage(const std::string& payload)
    {
        peerSendHeader(static_cast<uint32_t>(payload.size()));
        peerSend(payload);
    }

    // Ends the peer's side of the connection (the local side then reads end of stream).
    void peerClose()
    {
        asio::error_code ec;
        peer.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        peer.close(ec);
    }

    // Aborts the peer's side: the local side is reset (no orderly end).
    void peerReset()
    {
        asio::error_code ec;
        peer.set_option(asio::socket_base::linger(true, 0), ec);
        peer.close(ec);
    }

    std::string peerReceive(size_t count)
    {
        std::string bytes(count, '\0');
        asio::read(peer, asio::buffer(bytes));
        return bytes;
    }

    // Reads one framed message on the peer side: the length and the payload.
    std::string peerReceiveMessage()
    {
        const std::string header = peerReceive(4);
        const auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(header[i])); };
        return peerReceive((b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3));
    }
};

}  // namespace kztest
