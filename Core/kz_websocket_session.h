#pragma once
// The server side of one WebSocket connection (RFC 6455) once the HTTP
// upgrade has been agreed: reads the client's frames, joins fragments into
// messages, answers pings, and writes messages and the closing handshake.
// Only the HTTP task server's sources include this header (it pulls in asio).
//
// Rules the client must keep, else the connection closes with a close frame:
// frames are masked, reserved bits clear, control frames whole and short
// (1002 "protocol error"); a message holds at most the session's byte limit
// (1009 "message too big"). Memory follows the bytes received: a payload is
// read in chunks, never allocated at the length a header announces.
//
// Threads: frames are read and handlers run on the session's strand, one at a
// time; send may be called from any thread and never waits for the socket.
// Outgoing messages leave in the order they were sent. While more than a high
// mark of bytes waits to be written (a client that does not read), reading
// pauses, so a stream cannot queue results without bound.
//
// Lifetime: the session lives while an operation on its socket is pending
// or someone holds it; holders that must not keep it alive keep a weak
// pointer. Handlers are released once `closed` has run.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

namespace KZ {

class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    struct Handlers {
        // One complete data message (text or binary).
        std::function<void(std::string&& payload, bool binary)> message;
        // The connection ends: the client's close frame, a broken rule or a
        // lost connection. Runs once, after the last message; what is sent
        // before it returns goes out ahead of the close frame.
        std::function<void()> closed;
    };

    // Close codes the session sends.
    static constexpr uint16_t kCloseProtocolError = 1002;
    static constexpr uint16_t kCloseTooBig = 1009;
    static constexpr uint16_t kCloseInternalError = 1011;

    WebSocketSession(asio::ip::tcp::socket socket, uint64_t max_message_bytes);
    ~WebSocketSession();

    WebSocketSession(const WebSocketSession&) = delete;
    WebSocketSession& operator=(const WebSocketSession&) = delete;

    // Writes the handshake answer (raw HTTP bytes), then reads frames.
    void start(std::string handshake_answer, Handlers handlers);

    // Queues one message; dropped once the close frame is queued or the
    // connection is gone.
    void send(std::string payload, bool binary);

    // The client's IP address as text ("" when unknown).
    const std::string& peerAddress() const { return m_peer_address; }

private:
    struct Outgoing {
        std::string header;
        std::string payload;
    };

    void headerRead();
    void headerParse(size_t extra_bytes);
    void payloadRead(std::string& target, size_t start, uint64_t remaining);
    void frameDone(std::string& target, size_t start);
    void messageDeliver();
    void controlFrame();
    // Ends reading: runs the closed handler, then queues a close frame with
    // the payload and closes once it is written, or (send_close false, a
    // lost connection) closes at once.
    void finish(bool send_close, const std::string& close_payload);
    void readFailed();
    void queue(Outgoing item, bool is_close);
    void writeNext();
    void resumeReadingIfDrained();

    asio::ip::tcp::socket m_socket;
    asio::strand<asio::ip::tcp::socket::executor_type> m_strand;
    const uint64_t m_max_message_bytes;
    std::string m_peer_address;
    Handlers m_handlers;

    // Reading state (strand only).
    std::array<unsigned char, 14> m_head{};
    bool m_fin = false;
    unsigned m_opcode = 0;
    uint64_t m_length = 0;
    std::array<unsigned char, 4> m_mask{};
    bool m_in_message = false;
    bool m_message_binary = false;
    std::string m_message;
    std::string m_control;
    bool m_finished = false;
    bool m_read_paused = false;

    // Writing state.
    std::mutex m_out_mutex;
    std::deque<Outgoing> m_outgoing;
    size_t m_outgoing_bytes = 0;
    bool m_writing = false;
    bool m_close_queued = false;
    bool m_broken = false;
};

}  // namespace KZ
