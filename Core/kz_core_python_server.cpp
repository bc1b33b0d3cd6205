#include "Core/kz_core_python_server.h"

#include <unistd.h>

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "Core/kz_core_python_signals.h"
#include "Core/kz_core_python_unlocked.h"
#include "Utilities/kz_error_handling.h"

namespace py = pybind11;
using KZPython::unlockedRun;

namespace {

constexpr int32_t kDefaultPort = 8778;
// How long start waits for the server to report that it runs.
constexpr std::chrono::milliseconds kStartLimit(3000);
// The pause between two polls of a starting server.
constexpr std::chrono::milliseconds kStartPoll(1);

KZ::ServerType serverTypeOf(const std::string& protocol)
{
    if (protocol.empty() || protocol == "asio") {
        return KZ::ServerType::Asio;
    }
    if (protocol == "http") {
        return KZ::ServerType::Http;
    }
    KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_INCORRECT_PARAMETER, "Unknown server protocol specified: " + protocol);
}

// Every Server object of the process, so that the servers still running when
// the interpreter exits can be stopped: an object that a daemon thread or a
// leaked cycle keeps is never destroyed. Touched under the interpreter lock only.
std::set<Server*>& serversLive()
{
    // Never destroyed: objects may outlive static destruction.
    static auto* const live = new std::set<Server*>();
    return *live;
}

bool ended(const std::shared_future<void>& thread)
{
    return thread.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Waits for the thread to end with the interpreter lock released, taking it
// back now and then to run signal handlers; their exception ends the wait.
void threadAwait(const std::shared_future<void>& thread)
{
    for (;;) {
        bool thread_ended = false;
        unlockedRun([&] { thread_ended = thread.wait_for(KZPython::kSignalSlice) == std::future_status::ready; });
        if (thread_ended) {
            return;
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
}

// Keeps what a forked child inherited: destroying it would wait for threads
// that exist only in the parent. Touched under the interpreter lock only.
void inheritedKeep(std::shared_ptr<KZ::CoreTaskServer>&& server, std::shared_future<void>&& thread)
{
    // Never destroyed, for the same reason.
    static auto* const kept =
        new std::vector<std::pair<std::shared_ptr<KZ::CoreTaskServer>, std::shared_future<void>>>();
    kept->emplace_back(std::move(server), std::move(thread));
}

}  // namespace

Server::Server(int32_t tcp_port, const std::string& model_zoo_dir, const std::string& protocol)
    : m_port(tcp_port >= 0 ? tcp_port : kDefaultPort),
      m_model_zoo_dir(model_zoo_dir),
      m_server_type(serverTypeOf(protocol))
{
    serversLive().insert(this);
}

Server::~Server()
{
    serversLive().erase(this);
    inheritedForget();
    release();  // raises nothing: an error that ended the thread stays unread
}

void Server::inheritedForget()
{
    if (m_thread.valid() && m_thread_owner != ::getpid()) {
        inheritedKeep(std::move(m_server), std::move(m_thread));
        m_server.reset();
        m_thread = thread_t();
        m_started = false;
    }
}

void Server::start()
{
    inheritedForget();
    if (m_started || m_starting) {
        return;
    }
    m_starting = true;
    struct StartingClear {
        bool& starting;
        ~StartingClear() { starting = false; }
    } const starting_clear{m_starting};

    server_t server;
    std::exception_ptr create_error;
    unlockedRun([&] {
        try {
            server = KZ::CoreTaskServer::create(m_server_type, m_port, false, m_model_zoo_dir);
        } catch (...) {
            create_error = std::current_exception();
        }
    });
    if (create_error) {
        std::rethrow_exception(create_error);
    }
    if (!server) {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_NOT_SUPPORTED,
                     "Server type " + std::to_string(static_cast<int>(m_server_type)) +
                         " is not available in this build");
    }
    release();  // the server of an earlier start
    // The thread holds its own share of the server it runs.
    m_thread = std::async(std::launch::async, [server] { server->start(); }).share();
    m_thread_owner = ::getpid();
    m_server = server;

    thread_t thread = m_thread;
    bool running = false;
    bool thread_ended = false;
    unlockedRun([&] {
        const auto begin = std::chrono::steady_clock::now();
        while (!running && !thread_ended && std::chrono::steady_clock::now() - begin <= kStartLimit) {
            running = server->is_running();
            // The wait is the pause between polls, and sees the thread end at once.
            thread_ended = !running && thread.wait_for(kStartPoll) == std::future_status::ready;
        }
    });
    if (running) {
        m_started.store(true, std::memory_order_release);
        return;
    }
    if (!thread_ended) {
        return;  // not running yet: left to its thread
    }
    // The server ended before it ever ran (its port in use, say): nothing is
    // left to wait for, and the caller learns why at once.
    std::exception_ptr error;
    try {
        thread.get();
    } catch (...) {
        error = std::current_exception();
    }
    thread = thread_t();  // release drops the last share, without the lock
    release();
    if (error) {
        std::rethrow_exception(error);
    }
    KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_NOT_SUPPORTED, "Server stopped before it started serving");
}

void Server::wait()
{
    inheritedForget();
    if (m_server && m_started && m_thread.valid()) {
        const server_t server = m_server;
        const thread_t thread = m_thread;
        threadAwait(thread);
        if (m_server == server) {
            m_thread = thread_t();
        }
        thread.get();  // raises the error that ended the thread; the flag stays set
        if (m_server != server) {
            return;  // another call released or replaced it meanwhile
        }
    }
    m_started = false;
}

void Server::stopRequest() const
{
    if (m_thread.valid() && !ended(m_thread)) {
        m_server->stop();
    }
}

void Server::stop(bool do_wait)
{
    inheritedForget();
    if (!m_server || !m_started) {
        return;
    }
    stopRequest();
    if (do_wait) {
        finishAndRelease();
    }
}

void Server::finishAndRelease()
{
    const server_t server = m_server;
    try {
        wait();
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended during interpreter shutdown, without the lock
    } catch (py::error_already_set&) {
        // Interrupted (Ctrl-C): the server goes on stopping, still held, and
        // a later stop or wait waits for the rest.
        throw;
    } catch (...) {
        if (m_server == server) {
            release();
        }
        throw;
    }
    if (m_server == server) {
        release();
    }
}

void Server::_exit()
{
    stop(true);
}

bool Server::is_running() const
{
    const bool inherited = m_thread.valid() && m_thread_owner != ::getpid();
    return m_server && !inherited && m_server->is_running();
}

void Server::release()
{
    server_t server = std::move(m_server);
    thread_t thread = std::move(m_thread);
    m_server.reset();
    m_thread = thread_t();
    m_started = false;
    if (!server && !thread.valid()) {
        return;
    }
    unlockedRun([&] {
        if (thread.valid()) {
            if (!ended(thread)) {
                try {
                    server->stop();
                } catch (...) {
                    // A failed request leaves the server to end by itself.
                }
            }
            thread.wait();
        }
        // Both go without the interpreter lock: the server may hold the last
        // share of the core system, whose end joins its threads.
        thread = thread_t();
        server.reset();
    });
}

void Server::allStop()
{
    std::vector<thread_t> threads;
    for (Server* object : serversLive()) {
        object->inheritedForget();
        if (object->m_thread.valid()) {
            try {
                object->stopRequest();
            } catch (...) {
                // A failed request leaves the server to end by itself.
            }
            threads.push_back(object->m_thread);
        }
    }
    unlockedRun([&threads] {
        for (const thread_t& thread : threads) {
            thread.wait();
        }
    });
}

namespace KZPython {

void serverDefine(py::module_& module)
{
    py::module_::import("atexit").attr("register")(py::cpp_function(&Server::allStop));
    py::class_<Server>(module, "Server")
        .def(py::init([](int32_t tcp_port, const py::str& model_zoo_dir, const py::str& protocol) {
                 return std::make_unique<Server>(tcp_port, std::string(model_zoo_dir), std::string(protocol));
             }),
             py::arg("tcp_port") = kDefaultPort, py::arg("model_zoo_dir") = "", py::arg("protocol") = "")
        .def("start", &Server::start, "Start server thread")
        .def("wait", &Server::wait, "Effectively wait until server thread exits")
        .def("stop", &Server::stop, py::arg("do_wait") = true, "Stop server thread")
        .def("is_running", &Server::is_running, "Check if server is running")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__", [](Server& self, const py::object&, const py::object&, const py::object&) { self._exit(); },
            py::arg("type"), py::arg("value"), py::arg("traceback"));
}

}  // namespace KZPython
