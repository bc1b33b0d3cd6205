#pragma once
// The TCP task server: listens at a port, gives every accepted connection a
// thread of its own, answers the commands of the connection one after another
// and turns the connection into an inference stream on "stream". Also the
// server-side send operations and the protocol-version check of the framed
// JSON messages (server/kz_socket.h is the framing itself).
//
// Lifetime: start blocks until the server has stopped; stop (any thread) and
// a plain "shutdown" from a local client end it. Stopping shuts the read side
// of every open connection once the accept loop has ended, so idle clients
// and open streams end too (frames already received still get results). The
// server object runs once; the destructor waits for every connection thread.
//
// Limits: above KZ_SERVER_MAX_HELD_BYTES of frames and results held, streams
// read nothing more until bytes come back. Every connection has TCP
// keep-alive (KZ_SERVER_KEEPALIVE).

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Core/kz_task_server.h"
#include "server/kz_socket.h"

namespace KZ {

using json = nlohmann::json;

class CoreTaskServerAsioImpl;

class CoreTaskServerAsio : public CoreTaskServer {
public:
    // Takes the core system, the local zoo of zoo_dir and the cloud zoo, and
    // rescans the local zoo; raises for a port outside 0..65535. With
    // start_now set, runs start before returning.
    CoreTaskServerAsio(int port, bool start_now, const std::string& zoo_dir);
    ~CoreTaskServerAsio() override;

    CoreTaskServerAsio(const CoreTaskServerAsio&) = delete;
    CoreTaskServerAsio& operator=(const CoreTaskServerAsio&) = delete;

    // Listens on KZ_SERVER_BIND_ADDRESS (default 0.0.0.0) at the port and
    // serves until stopped. Raises the socket library's error when the
    // listening socket cannot be set up.
    void start() override;
    void stop() override;
    bool is_running() const override;

    // The listening port: the one given, or the one the system chose for port
    // 0 once is_running() is true.
    int port() const;

    // The bytes of frames and results held now in the server's memory budget,
    // which KZ_SERVER_MAX_HELD_BYTES bounds; and those of one peer address,
    // which KZ_SERVER_MAX_HELD_BYTES_PER_PEER bounds. The budget is the
    // process's: these count the streams of every server sharing it.
    uint64_t bytesHeld() const;
    uint64_t bytesHeld(const std::string& peer) const;

    // Connects to host:port, sends message (empty: the end marker) and, with
    // response given, reads one reply into it and checks its version; false
    // when the server closed instead of replying. Raises the socket library's
    // errors ("resolve ...", "connect ...").
    static bool sendToServer(const std::string& message, std::string* response, const std::string& host, int port);

private:
    std::unique_ptr<CoreTaskServerAsioImpl> m_impl;
};

// Sends one JSON message: null, {} and [] as the end marker (result 0);
// otherwise messagePrepareJson's copy, as compact JSON text or, with msgpack
// set, as MessagePack. Returns the payload size; raises on socket errors.
size_t jsonDataSend(main_protocol::socket_t& socket, const json& message, bool msgpack);

// jsonDataSend whose failure becomes a warning (id 33) and the result
// SIZE_MAX. A socket without a peer raises the socket library's error.
size_t responseSend(main_protocol::socket_t& socket, const json& message, bool msgpack);

// Returns when message carries protocol version 4; raises (id 25) for a
// missing, older or newer version and the JSON library's type error for a
// version that is not a number.
void versionCheck(const json& message);

}  // namespace KZ
