#pragma once
// State and work of the TCP task server (see kz_task_server_asio.h); only
// the server's own sources include this header.

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Core/kz_task_server_asio.h"
#include "Utilities/kz_json_helpers.h"

namespace KZ {

class CoreSystem;
class ModelZooLocal;
class ModelZooCloud;
struct ServerCommand;

// A duplicate of a connection's descriptor, through which the accept loop
// can shut the connection's read side while the connection thread (or a
// stream that took over the socket) still owns the socket itself. Shutting
// down acts on the connection, not the descriptor, so the duplicate never
// touches a descriptor number the owner has closed and the system reused.
// While the duplicate is open the connection stays open: the connection
// thread shuts it down when it is done with it.
class ConnectionHandle {
public:
    explicit ConnectionHandle(int fd);
    ~ConnectionHandle();
    ConnectionHandle(ConnectionHandle&& other) noexcept;
    ConnectionHandle& operator=(ConnectionHandle&&) = delete;
    ConnectionHandle(const ConnectionHandle&) = delete;
    ConnectionHandle& operator=(const ConnectionHandle&) = delete;

    void shutdownRead() const;
    void shutdownBoth() const;

private:
    int m_fd;
};

class CoreTaskServerAsioImpl {
public:
    CoreTaskServerAsioImpl(int port, const std::string& zoo_dir);
    ~CoreTaskServerAsioImpl();

    void start();
    void stop();
    bool isRunning() const { return m_running; }
    int port() const { return m_port; }

    static bool sendToServer(const std::string& message, std::string* response, const std::string& host, int port);

private:
    struct Handler {
        std::future<void> done;
        std::shared_ptr<const ConnectionHandle> connection;
    };

    void acceptLoop(asio::ip::tcp::acceptor& acceptor);
    void handlersReap();
    void handlersAwait();
    // Ends by shutting the connection down: the handle's duplicate
    // descriptor would otherwise keep it open after the socket is closed.
    void connectionHandle(main_protocol::socket_t socket, int number,
                          std::shared_ptr<const ConnectionHandle> connection);
    // Serves one command; false when the command loop ends (end marker,
    // stream, or a reply that could not be sent).
    bool commandServe(main_protocol::socket_t& socket, const std::string& address);
    json commandRun(ServerCommand& command, main_protocol::socket_t& socket);
    void opStreamHandle(const json& request, main_protocol::socket_t& socket);
    json opLabelDictHandle(const json& request);
    json opZooManage(const json& request);
    json opShutdownHandle(const ServerCommand& command);
    void sleepInterruptible(int32_t microseconds);
    void wake();
    static void exceptionHandle(const std::exception& error);

    std::shared_ptr<CoreSystem> m_core;
    std::shared_ptr<ModelZooLocal> m_local_zoo;
    std::shared_ptr<ModelZooCloud> m_cloud_zoo;
    std::atomic<bool> m_stop_requested{false};
    std::atomic<bool> m_running{false};
    std::string m_host_name;
    std::atomic<int> m_port;
    std::string m_wake_address;  // where stop connects to wake the accept loop
    std::map<int, Handler> m_handlers;  // touched only by the thread that runs start

    // Lets stop cut a "sleep" short.
    std::mutex m_stop_mutex;
    std::condition_variable m_stop_signal;
};

}  // namespace KZ
