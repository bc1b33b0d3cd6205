// A task server in a process of its own, for tests and benchmarks that need
// one as a subprocess (C++ tests, pytest, the bench, browser tests).
//
// Usage: kz_test_task_server PORT ZOO_DIR [PROTOCOL]
//   PORT      port to listen on; 0 lets the system choose a free one
//   ZOO_DIR   directory of the local model zoo (model-parameter documents)
//   PROTOCOL  "asio" (the TCP task server, default) or "http" (the
//             HTTP/WebSocket task server)
//
// The server listens on KZ_SERVER_BIND_ADDRESS (default 0.0.0.0; tests set
// 127.0.0.1). Once it accepts connections the program prints one line
// "listening PORT" (the actual port) on standard output. SIGTERM or SIGINT
// stop it like a plain "shutdown" command does. Exit status: 0 after the
// server stopped, 1 when it could not start (the reason on standard error),
// and the request's exit code after a forced "shutdown"; 2 for a wrong
// command line.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <thread>

#include "Core/kz_task_server_asio.h"
#include "Core/kz_task_server_http.h"

namespace {

// Runs the server until it stops; the exit status of the program.
template <typename Server>
int serve(Server& server, const sigset_t& stop_signals)
{
    auto running = std::async(std::launch::async, [&server] { server.start(); });
    while (!server.is_running()) {
        if (running.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
            running.get();  // start failed: raises its error
            return 1;
        }
    }
    std::printf("listening %d\n", server.port());
    std::fflush(stdout);
    std::thread waiter([&server, stop_signals] {
        int received = 0;
        sigwait(&stop_signals, &received);
        server.stop();
    });
    std::exception_ptr failure;
    try {
        running.get();
    } catch (...) {
        failure = std::current_exception();
    }
    // Releases the waiter if no signal came; a stop after the end is harmless.
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    std::printf("stopped\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string protocol = argc == 4 ? argv[3] : "asio";
    if ((argc != 3 && argc != 4) || (protocol != "asio" && protocol != "http")) {
        std::fprintf(stderr, "usage: %s PORT ZOO_DIR [asio|http]\n", argv[0]);
        return 2;
    }
    // Signals go to the waiting thread below, never to the server's threads.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    try {
        if (protocol == "http") {
            KZ::CoreTaskServerHttp server(std::stoi(argv[1]), false, argv[2]);
            return serve(server, stop_signals);
        }
        KZ::CoreTaskServerAsio server(std::stoi(argv[1]), false, argv[2]);
        return serve(server, stop_signals);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
