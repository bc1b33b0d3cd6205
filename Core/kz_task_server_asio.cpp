#include "Core/kz_task_server_asio.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "Core/kz_core_system.h"
#include "Core/kz_module_registrations.h"
#include "Core/kz_server_settings.h"
#include "Core/kz_server_status_reporter.h"
#include "Core/kz_server_zoo.h"
#include "Core/kz_server_zoo_local.h"
#include "Core/kz_task_server_asio_impl.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_thread_name.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

// How long the end of a run waits for clients to take their last results
// after their read sides were shut, before it shuts the connections down.
constexpr std::chrono::seconds kDrainGrace(30);

// The address stop connects to: the listening address, or the loopback
// address of its family when the server listens on every interface.
std::string wakeAddressOf(const std::string& bind_address)
{
    asio::error_code ec;
    const asio::ip::address address = asio::ip::make_address(bind_address, ec);
    if (!ec && address.is_unspecified()) {
        return address.is_v6() ? "::1" : "127.0.0.1";
    }
    return bind_address;
}

// After a failed accept (out of descriptors, say) the loop goes on, but not
// in a tight spin that would flood the trace while nothing changes.
void failureBackOff()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

// ---------------------------------------------------------------- ConnectionHandle

ConnectionHandle::ConnectionHandle(int fd) : m_fd(::dup(fd)) {}

ConnectionHandle::~ConnectionHandle()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

ConnectionHandle::ConnectionHandle(ConnectionHandle&& other) noexcept : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

void ConnectionHandle::shutdownRead() const
{
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RD);
    }
}

void ConnectionHandle::shutdownBoth() const
{
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_RDWR);
    }
}

// ---------------------------------------------------------------- public class

CoreTaskServerAsio::CoreTaskServerAsio(int port, bool start_now, const std::string& zoo_dir)
    : m_impl(std::make_unique<CoreTaskServerAsioImpl>(port, zoo_dir))
{
    if (start_now) {
        start();
    }
}

CoreTaskServerAsio::~CoreTaskServerAsio() = default;

void CoreTaskServerAsio::start()
{
    m_impl->start();
}

void CoreTaskServerAsio::stop()
{
    m_impl->stop();
}

bool CoreTaskServerAsio::is_running() const
{
    return m_impl->isRunning();
}

int CoreTaskServerAsio::port() const
{
    return m_impl->port();
}

bool CoreTaskServerAsio::sendToServer(const std::string& message, std::string* response, const std::string& host,
                                      int port)
{
    return CoreTaskServerAsioImpl::sendToServer(message, response, host, port);
}

// ---------------------------------------------------------------- implementation

CoreTaskServerAsioImpl::CoreTaskServerAsioImpl(int port, const std::string& zoo_dir)
    : m_core(CoreSystem::instance()),
      m_local_zoo(m_core->zooKeeper()->localZooGet(zoo_dir)),
      m_cloud_zoo(m_core->zooKeeper()->cloudZooGet()),
      m_port(CoreTaskServer::portChecked(port, "ASIO AI server")),
      m_wake_address(wakeAddressOf(ServerSettings::bindAddress()))
{
    m_local_zoo->rescanModelZooDir();
}

// Waits for every connection thread still running (a stopped run has none).
CoreTaskServerAsioImpl::~CoreTaskServerAsioImpl() = default;

void CoreTaskServerAsioImpl::start()
{
    KZ_TRACE_SCOPE_PRINTF(CoreTaskServerAsio, KZTrace::lvlBasic, "CoreTaskServerAsio::start", "port = %d",
                          m_port.load());
    threadNameSet("KZAsioServerMain");

    m_host_name = CoreTaskServer::getHostname(true);
    const std::string bind_address = ServerSettings::bindAddress();
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(bind_address), static_cast<uint16_t>(m_port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    m_port = acceptor.local_endpoint().port();

    if (!m_host_name.empty()) {
        m_core->statusReporter()->setup_host(m_host_name, "asio://", std::to_string(m_port.load()));
    } else {
        m_host_name = CoreTaskServer::getHostname(false);
    }
    const std::string where = "{\"host\":\"" + m_host_name + "\",\"port\":" + std::to_string(m_port.load()) + "}";
    if (__kz_trace_AIServer.load(std::memory_order_relaxed) > KZTrace::lvlBasic) {
        KZ_TRACE_POINT_PRINTF(AIServer, KZTrace::lvlDetailed, "AIServer::startASIO", "enter %s", where.c_str());
    }

    m_running = true;
    try {
        acceptLoop(acceptor);
    } catch (...) {
        handlersAwait();
        m_running = false;
        throw;
    }
    handlersAwait();
    m_running = false;
    if (__kz_trace_AIServer.load(std::memory_order_relaxed) > KZTrace::lvlBasic) {
        KZ_TRACE_POINT_PRINTF(AIServer, KZTrace::lvlDetailed, "AIServer::startASIO", "exit %s", where.c_str());
    }
}

void CoreTaskServerAsioImpl::acceptLoop(asio::ip::tcp::acceptor& acceptor)
{
    // A stop that came before the port was known could not wake the loop.
    if (m_stop_requested) {
        return;
    }
    for (int number = 0;; ++number) {
        try {
            main_protocol::socket_t socket(acceptor.get_executor());
            acceptor.accept(socket);
            socket.set_option(asio::ip::tcp::no_delay(true));
            const bool stop_requested = m_stop_requested;
            auto connection = std::make_shared<const ConnectionHandle>(socket.native_handle());
            auto done = std::async(std::launch::async, &CoreTaskServerAsioImpl::connectionHandle, this,
                                   std::move(socket), number, connection);
            m_handlers.emplace(number, Handler{std::move(done), std::move(connection)});
            KZ_TRACE_POINT_PRINTF(CoreTaskServerAsio, KZTrace::lvlDetailed, "CoreTaskServerAsio::start : async",
                                  "launched client %d", number);
            if (stop_requested) {
                return;
            }
            if (m_handlers.size() > 10) {
                handlersReap();
            }
        } catch (const std::system_error& error) {
            if (error.code().value() == EINTR) {
                return;
            }
            exceptionHandle(error);
            failureBackOff();
        } catch (const std::exception& error) {
            exceptionHandle(error);
            failureBackOff();
        }
    }
}

void CoreTaskServerAsioImpl::handlersReap()
{
    KZ_TRACE_SCOPE(CoreTaskServerAsio, KZTrace::lvlDetailed, "CoreTaskServerAsio::start::remove_if");
    for (auto it = m_handlers.begin(); it != m_handlers.end();) {
        if (it->second.done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            it = m_handlers.erase(it);
        } else {
            ++it;
        }
    }
}

void CoreTaskServerAsioImpl::handlersAwait()
{
    // Idle clients and open streams end once their read side is shut; frames
    // already received still get their results.
    for (const auto& entry : m_handlers) {
        entry.second.connection->shutdownRead();
    }
    const auto deadline = std::chrono::steady_clock::now() + kDrainGrace;
    for (auto& entry : m_handlers) {
        if (entry.second.done.wait_until(deadline) != std::future_status::ready) {
            // A client that takes no replies must not hold the end of the run.
            entry.second.connection->shutdownBoth();
        }
    }
    // Connection threads end on their own; none raises (see connectionHandle).
    m_handlers.clear();
}

void CoreTaskServerAsioImpl::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_stop_mutex);
        m_stop_requested = true;
    }
    m_stop_signal.notify_all();
    wake();
}

void CoreTaskServerAsioImpl::wake()
{
    try {
        sendToServer(std::string(), nullptr, m_wake_address, m_port);
    } catch (...) {
        // Not listening (yet, or any more): start notices the flag itself.
    }
}

void CoreTaskServerAsioImpl::exceptionHandle(const std::exception& error)
{
    KZ_TRACE_POINT_PRINTF(CoreTaskServerAsio, KZTrace::lvlNone, "ASIO AI server: critical error", "%s", error.what());
}

bool CoreTaskServerAsioImpl::sendToServer(const std::string& message, std::string* response, const std::string& host,
                                          int port)
{
    KZ_TRACE_SCOPE_PRINTF(CoreTaskServerAsio, KZTrace::lvlDetailed, "CoreTaskServerAsio::sendToServer",
                          "'%s' -> %s:%d", message.c_str(), host.c_str(), port);
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    main_protocol::socket_t socket(io);
    asio::connect(socket, resolver.resolve(host, std::to_string(port)));
    const json value = message.empty() ? json() : JsonHelper::parse(message, __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__);
    jsonDataSend(socket, value, false);
    if (response == nullptr) {
        return true;
    }
    std::vector<char> reply;
    if (main_protocol::read(socket, reply, false) == 0) {
        response->clear();
        return false;
    }
    response->assign(reply.begin(), reply.end());
    versionCheck(JsonHelper::parse(*response, __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__));
    return true;
}

void CoreTaskServerAsioImpl::sleepInterruptible(int32_t microseconds)
{
    // A stop ends the sleep, so a long sleep cannot hold the end of a run.
    std::unique_lock<std::mutex> lock(m_stop_mutex);
    m_stop_signal.wait_for(lock, std::chrono::microseconds(microseconds), [this] { return m_stop_requested.load(); });
}

}  // namespace KZ
