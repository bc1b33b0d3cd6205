#pragma once
// One WebSocket stream connection of the HTTP/WebSocket inference client.
//
// Construction connects to a "ws://host:port/path" URL and completes the
// opening handshake (RFC 6455: a random Sec-WebSocket-Key per connection, the
// answer's status 101, Upgrade, Connection and Sec-WebSocket-Accept verified;
// every client frame masked with a fresh random key). A thread named
// "KZWebSocketClient" (the worker) then moves the bytes; it starts handing
// incoming messages to the result callback once callbackSet was called.
//
// Lifetime contract:
// - textSendReceive, binarySend, callbackSet, endObserve and
//   workerOutcomeCheck may be called from any thread while the object lives.
// - The result callback runs on the worker, one message at a time, in arrival
//   order, with no lock of this object held; it may call binarySend and
//   callbackSet. Messages that arrive while no callback is installed wait and
//   are delivered once one is.
// - An error the callback raises ends the worker: the stream is closed and the
//   error becomes the worker's outcome. So does any end of the connection that
//   this object did not ask for (a close frame from the server, a dropped
//   connection, a message announced above the message limit of
//   Utilities/kz_message_limit.h, refused at its frame header with close
//   code 1009 before any room is made for it).
// - A message's room grows as its bytes arrive. At most one pong waits to be
//   written: pings that come while writes wait are answered once, for the
//   latest of them.
// - Destruction sends the close frame, waits for the close handshake at most
//   min(connection time-out, 2 s), then cuts the connection and joins the
//   worker; no callback runs once the destructor has returned. It never
//   blocks on a peer that stopped reading. Destroying the client from inside
//   its own callback is allowed: the worker then winds down on its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace KZ {

class WebSocketClient {
public:
    // Receives each complete incoming message (text or binary) as bytes.
    using callback_t = std::function<void(const std::vector<std::uint8_t>&)>;

    // Longest wait for the close handshake at destruction, in milliseconds.
    static constexpr std::uint64_t closeWaitLimitMs = 2000;

    // Connects and completes the opening handshake within the connection
    // time-out (a time-out beyond about 30 years waits without limit). Raises
    // KZException: "WebSocket: could not parse WebSocket url: " + URL,
    // "WebSocket: unable to connect to " + host + ":" + port,
    // "WebSocket: got bad status connecting to " + URL, "WebSocket: handshake
    // refused by " + URL + ": " + what was wrong, "Timeout " + ms +
    // " ms communicating with WebSocket server at " + URL.
    WebSocketClient(const std::string& url, std::uint64_t connection_timeout_ms);
    ~WebSocketClient();

    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    const std::string& url() const;

    // Sends text as one text message and returns the next incoming message
    // (text or binary, as bytes in a string). A negative time-out waits
    // without limit. Raises "Timeout " + ms + " ms communicating with
    // WebSocket server at " + URL when nothing arrives in time, and the
    // connection's error when it ends meanwhile. Meant for the configuration
    // exchange, before callbackSet.
    std::string textSendReceive(const std::string& text, int timeout_ms);

    // Queues one binary message; the worker writes it out at once, as far as
    // the socket takes it. Never blocks on the peer. Raises "WebSocket:
    // connection error on send: " + reason once the connection has ended.
    void binarySend(const void* data, std::size_t size);
    void binarySend(const std::vector<std::uint8_t>& bytes) { binarySend(bytes.data(), bytes.size()); }

    // Installs (or replaces, or empties) the result callback and starts the
    // delivery of incoming messages to it. A callback running meanwhile
    // finishes undisturbed; the next message goes to the new one.
    void callbackSet(callback_t callback);

    // Installs (or empties) what the worker tells, with no lock held, before
    // it hands the first message of a read to the callback (true) and once
    // it has handled every message of that read (false). Lets the
    // callback's owner hold something across the messages that arrived
    // together. Install it before any message can arrive.
    void runObserve(std::function<void(bool begins)> run);

    // Calls on_end once, on the worker, when the worker ends (the connection
    // ended or the callback raised); at once, on the caller's thread, when it
    // has already ended. Lets an owner wake up its waiters.
    void endObserve(std::function<void()> on_end);

    // True once the worker has ended. The first call after it ended with an
    // error raises that error; later calls return true.
    bool workerOutcomeCheck();

private:
    class Session;
    std::shared_ptr<Session> m_session;
};

}  // namespace KZ
