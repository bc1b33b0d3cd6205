#pragma once
// A plain WebSocket client for the HTTP task server's "/v1/stream" in this
// process: the upgrade, masked frames out, whole unfragmented frames in.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

namespace kzsrv {

class WebSocketClient {
public:
    // Connects to 127.0.0.1:port, from source_address when given (another
    // loopback address plays another peer), and completes the upgrade of
    // "/v1/stream"; a positive receive_buffer sets the socket's receive
    // buffer first (a client that reads nothing then leaves the results with
    // the server).
    explicit WebSocketClient(int port, const std::string& source_address = "", int receive_buffer = 0)
    {
        if (!source_address.empty() || receive_buffer > 0) {
            m_socket.open(asio::ip::tcp::v4());
        }
        if (receive_buffer > 0) {
            m_socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        }
        if (!source_address.empty()) {
            m_socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source_address), 0));
        }
        m_socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
        const std::string request = "GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                    "Sec-WebSocket-Version: 13\r\n\r\n";
        asio::write(m_socket, asio::buffer(request));
        asio::streambuf answer;
        const size_t length = asio::read_until(m_socket, answer, "\r\n\r\n");
        const std::string head(asio::buffers_begin(answer.data()), asio::buffers_begin(answer.data()) + length);
        if (head.rfind("HTTP/1.1 101", 0) != 0) {
            throw std::runtime_error("no WebSocket upgrade: " + head);
        }
        // Bytes past the answer would be a frame; the server sends none unasked.
    }

    struct Frame {
        unsigned opcode = 0;
        std::string payload;
    };

    // A client frame as sent on the wire (masked), for a test that writes
    // many at once or a part of one.
    static std::string frameMake(unsigned opcode, const std::string& payload, uint64_t length)
    {
        std::string frame(1, static_cast<char>(0x80 | opcode));
        if (length < 126) {
            frame += static_cast<char>(0x80 | length);
        } else if (length <= 0xFFFF) {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(length >> 8);
            frame += static_cast<char>(length & 0xFF);
        } else {
            frame += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8) {
                frame += static_cast<char>((length >> shift) & 0xFF);
            }
        }
        const std::array<unsigned char, 4> mask = {0x12, 0x34, 0x56, 0x78};
        frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
        const size_t at = frame.size();
        frame += payload;
        for (size_t i = 0; i < payload.size(); ++i) {
            frame[at + i] = static_cast<char>(static_cast<unsigned char>(frame[at + i]) ^ mask[i % 4]);
        }
        return frame;
    }

    void sendText(const std::string& payload) { send(0x1, payload, payload.size()); }
    // The start of a text message announced as longer than what is sent.
    void sendTextStart(uint64_t announced, const std::string& start) { send(0x1, start, announced); }
    void sendPing(const std::string& payload) { send(0x9, payload, payload.size()); }
    // Bytes that continue a message begun with a ...Start call (masked as
    // the frame's first bytes were: offset is how many payload bytes went
    // before).
    void sendMore(const std::string& bytes, uint64_t offset)
    {
        const std::array<unsigned char, 4> mask = {0x12, 0x34, 0x56, 0x78};
        std::string masked = bytes;
        for (size_t i = 0; i < masked.size(); ++i) {
            masked[i] = static_cast<char>(static_cast<unsigned char>(masked[i]) ^ mask[(offset + i) % 4]);
        }
        asio::write(m_socket, asio::buffer(masked));
    }
    void sendBinary(const std::string& payload) { send(0x2, payload, payload.size()); }
    // The start of a binary message announced as longer than what is sent.
    void sendBinaryStart(uint64_t announced, const std::string& start) { send(0x2, start, announced); }

    // Opens the stream of a model, with config overriding its settings when
    // given; returns the server's answer.
    nlohmann::json configure(const std::string& model, const nlohmann::json& config = nullptr)
    {
        nlohmann::json request{{"name", model}};
        if (!config.is_null()) {
            request["config"] = config;
        }
        sendText(request.dump());
        return receiveMsgpack();
    }

    // The payload of the next frame (the server does not fragment).
    std::string receive() { return receiveFrame().payload; }

    // The next frame, of any kind.
    Frame receiveFrame()
    {
        std::array<unsigned char, 2> head{};
        asio::read(m_socket, asio::buffer(head));
        uint64_t length = head[1] & 0x7F;
        if (length >= 126) {
            std::array<unsigned char, 8> extended{};
            const size_t count = length == 126 ? 2 : 8;
            asio::read(m_socket, asio::buffer(extended.data(), count));
            length = 0;
            for (size_t i = 0; i < count; ++i) {
                length = (length << 8) | extended[i];
            }
        }
        Frame frame;
        frame.opcode = head[0] & 0x0F;
        frame.payload.assign(length, '\0');
        asio::read(m_socket, asio::buffer(frame.payload));
        return frame;
    }

    nlohmann::json receiveMsgpack() { return nlohmann::json::from_msgpack(receive()); }

    asio::ip::tcp::socket& socket() { return m_socket; }

private:
    void send(unsigned opcode, const std::string& payload, uint64_t length)
    {
        asio::write(m_socket, asio::buffer(frameMake(opcode, payload, length)));
    }

    asio::io_context m_io;
    asio::ip::tcp::socket m_socket{m_io};
};

}  // namespace kzsrv
