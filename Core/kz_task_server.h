#pragma once
// The interface of the task servers that serve inference and control requests
// to remote clients, their factory, and what both servers share: the host
// name a server announces, the local-client check of privileged requests and
// sending one message to a running server.

#include <memory>
#include <string>

namespace KZ {

enum class ServerType : int {
    Asio = 1,  // the TCP task server
    Http = 2,  // the HTTP/WebSocket task server
};

class CoreTaskServer {
public:
    virtual ~CoreTaskServer() = default;

    // Runs the server; blocks until it has stopped.
    virtual void start() = 0;
    // Asks a running server to stop; returns without waiting.
    virtual void stop() = 0;
    // True from the moment the server accepts connections until start has ended.
    virtual bool is_running() const = 0;

    // A server of the type listening at port (0: a free port chosen by the
    // system) with its local zoo in zoo_dir; with start_now the constructor
    // itself runs start and returns once the server has stopped. An unknown
    // type (or a kind this build lacks) gives an empty pointer. A port
    // outside 0..65535 raises.
    static std::shared_ptr<CoreTaskServer> create(ServerType type, int port, bool start_now, const std::string& zoo_dir);

    // Sends message (empty: the end marker) to a running server of the type at
    // host:port and, when response is given, reads the reply into it. False
    // when no reply was read, and for a type that offers no such routine.
    static bool sendToServer(ServerType type, const std::string& message, std::string* response,
                             const std::string& host, int port);

    // KZ_SERVER_HOSTNAME when set (also when empty); otherwise "" with
    // env_only set, else the machine's host name ("" when unknown).
    static std::string getHostname(bool env_only);

    // Returns when address is the local host's loopback address 127.0.0.1
    // (or ::1); raises "Server <operation> from remote client is prohibited"
    // (ERROR, not supported) otherwise.
    static void checkRemote(const std::string& address, const char* operation);

    // Returns port when it lies in 0..65535; raises "<server>: port N is
    // outside the range 0..65535" (ERROR, incorrect parameter) otherwise.
    static int portChecked(int port, const char* server);

protected:
    CoreTaskServer() = default;
};

}  // namespace KZ
