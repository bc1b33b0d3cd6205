#pragma once
// The Python class Server: one task server of the core (TCP or HTTP/WebSocket)
// run inside the caller's process, its blocking start on a thread of its own,
// so that Python keeps control and can wait for the server or stop it.
//
// Lifetime contract:
// - Construction only records the settings; start builds the task server
//   and launches the server thread. start returns once the server runs,
//   raises at once the error of a server thread that ended before that, and
//   returns after 3 s for a server still not running, which is left to its
//   thread (wait, stop and __exit__ act on started servers only).
// - Every wait for the server thread happens with the interpreter lock
//   released; the server thread never needs it. wait, stop and __exit__ let
//   signals through, so Ctrl-C ends a wait for a server that serves for ever,
//   or for frames in flight that a stopping server still finishes; the
//   object then keeps that server, and a later stop or wait waits for it.
// - A held server whose thread still runs is stopped before it is released
//   (by a second start, stop, __exit__ or destruction): releasing never waits
//   for a server that nobody stops.
// - The members change only under the interpreter lock. Calls that release it
//   work on their own shares of the server and its thread, and change the
//   members afterwards only when the same server is still held.
// - When the interpreter exits, every server still running is stopped and
//   its thread awaited before the interpreter finalises, also one whose
//   object is never destroyed (kept by a daemon thread, say).
// - In a forked child the parent's server and thread are left alone: the
//   thread does not exist there, so nothing may wait for it.

#include <pybind11/pybind11.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "Core/kz_task_server.h"

class Server {
public:
    // Raises for a protocol other than "", "asio" and "http".
    Server(int32_t tcp_port, const std::string& model_zoo_dir, const std::string& protocol);
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void start();
    void wait();
    void stop(bool do_wait);
    bool is_running() const;
    void _exit();

    // Stops every server of the process that still runs and waits for their
    // threads (the interpreter's exit hook; call with the interpreter lock).
    static void allStop();

private:
    using server_t = std::shared_ptr<KZ::CoreTaskServer>;
    using thread_t = std::shared_future<void>;

    // Forgets a server and thread inherited from the parent process.
    void inheritedForget();
    // Asks the held server to stop unless its thread has ended already.
    void stopRequest() const;
    // Waits for the started server's thread, then releases it.
    void finishAndRelease();
    // Stops the held server if its thread still runs, waits for the thread
    // and releases both, with the interpreter lock released.
    void release();

    const int32_t m_port;
    const std::string m_model_zoo_dir;
    const KZ::ServerType m_server_type;
    server_t m_server;
    thread_t m_thread;
    std::atomic<bool> m_started{false};
    bool m_starting = false;  // a start is between building and running its server
    pid_t m_thread_owner = 0;  // the process that launched m_thread
};

namespace KZPython {

void serverDefine(pybind11::module_& module);

}  // namespace KZPython
