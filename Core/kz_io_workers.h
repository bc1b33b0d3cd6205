#pragma once
// Threads that run asio I/O contexts for the HTTP task server (this header
// pulls in asio: only the server's sources include it).
//
// IoWorkers: threads that run one context from construction until
// destruction, which stops the context and joins them. A handler that
// raises is traced and the thread goes on.
//
// IoContextRing: contexts of their own, each run by one thread, handed out
// in turn. A connection whose every operation runs on one such context never
// crosses threads between its reading, its handlers and its timers, and the
// context's thread never competes with others for its queue.

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace KZ {

class IoWorkers {
public:
    IoWorkers(asio::io_context& io, size_t count);
    ~IoWorkers();
    IoWorkers(const IoWorkers&) = delete;
    IoWorkers& operator=(const IoWorkers&) = delete;

private:
    void run();

    asio::io_context& m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::vector<std::thread> m_threads;
};

class IoContextRing {
public:
    // count contexts (at least 1), each with its thread.
    explicit IoContextRing(size_t count);
    // Stops every context and joins its thread; handlers still queued are
    // destroyed with the contexts.
    ~IoContextRing();
    IoContextRing(const IoContextRing&) = delete;
    IoContextRing& operator=(const IoContextRing&) = delete;

    // The next context in turn. Any thread.
    asio::io_context& next();

    // Stops every context and joins the threads; the contexts stay until
    // destruction. Idempotent.
    void stop();

private:
    std::vector<std::unique_ptr<asio::io_context>> m_contexts;
    std::vector<std::unique_ptr<IoWorkers>> m_workers;
    std::atomic<size_t> m_turn{0};
};

}  // namespace KZ
