#pragma once
// The HTTP task server: control requests under "/v1/" answered with JSON, and
// on the same port the WebSocket inference stream "/v1/stream"
// (Core/kz_task_server_http_stream.h). The HTTP library stays inside the
// server's sources.
//
// Routes: GET "/v1/modelzoo", "/v1/label_dictionary/<name>" (the name is
// percent-decoded; a decoded "/" is refused), "/v1/system_info",
// "/v1/dev_ctrl" (query string); POST "/v1/dev_ctrl" (always refused),
// "/v1/trace_manage", "/v1/zoo_manage", "/v1/sleep/<ms>", "/v1/shutdown".
// A successful answer is the bare JSON result; a failure is status 500 with
// {"success": false, "msg": text}.
//
// Who may do what: shutdown and zoo management only from the local host;
// device control other than "info" and trace management only from the local
// host unless KZ_SERVER_REMOTE_CONTROL=1. A page in a browser could reach a
// local server, so those privileged routes also refuse any request that
// carries an "Origin" or "Sec-Fetch-Site" header, and their answers carry no
// CORS headers; every other answer allows any origin.
//
// Limits (Core/kz_server_settings.h): bodies and WebSocket messages above
// KZ_SERVER_MAX_MESSAGE_BYTES are refused; a connection that has not sent a
// whole request (a stream, its configuration) within the request limit, or
// takes nothing of an answer within the write limit, is closed; above the
// connection limit a new connection gets status 503 and is closed. After
// running out of descriptors the server accepts again once some are free.
// Above KZ_SERVER_MAX_HELD_BYTES of frames and results held, streams read
// nothing more until bytes come back. Every connection has TCP keep-alive
// (KZ_SERVER_KEEPALIVE).
//
// Lifetime: start blocks until the server has stopped (stop from any thread,
// or a plain shutdown request); it raises when it cannot listen, before
// is_running becomes true. The object runs once. The owner stops the server
// and waits for start to return before destroying it.

#include <cstdint>
#include <memory>
#include <string>

#include "Core/kz_task_server.h"

namespace KZ {

class CoreTaskServerHttpImpl;

class CoreTaskServerHttp : public CoreTaskServer {
public:
    // Takes the core system, the local zoo of zoo_dir and the cloud zoo, and
    // rescans the local zoo; raises for a port outside 0..65535. With
    // start_now set, runs start before returning.
    CoreTaskServerHttp(int port, bool start_now, const std::string& zoo_dir);
    ~CoreTaskServerHttp() override;

    CoreTaskServerHttp(const CoreTaskServerHttp&) = delete;
    CoreTaskServerHttp& operator=(const CoreTaskServerHttp&) = delete;

    // Listens on KZ_SERVER_BIND_ADDRESS (default 0.0.0.0) at the port and
    // serves until stopped.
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

    // Sending a command is not offered by this server kind: returns false
    // and does nothing.
    static bool sendToServer(const std::string& message, std::string& reply, const std::string& host, int port);

private:
    std::unique_ptr<CoreTaskServerHttpImpl> m_impl;
};

}  // namespace KZ
