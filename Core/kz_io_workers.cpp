/*
 * Keeps threads inside asio contexts until told to stop: the ring owns one context and one
 * single-thread worker set per slot, and teardown goes through the worker destructor.
 */
#include "Core/kz_io_workers.h"

#include <algorithm>
#include <exception>

#include "Core/kz_module_registrations.h"
#include "Utilities/kz_trace.h"

namespace KZ {

IoWorkers::IoWorkers(asio::io_context& io, size_t count) : m_io(io), m_guard(asio::make_work_guard(io))
{
    for (size_t i = 0; i < count; ++i) {
        m_threads.emplace_back([this] { run(); });
    }
}

IoWorkers::~IoWorkers()
{
    m_guard.reset();
    m_io.stop();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

void IoWorkers::run()
{
    // An exception leaves run() without stopping the context, so the loop enters it again; only
    // stop() ends the loop.
    while (!m_io.stopped()) {
        try {
            m_io.run();
        } catch (const std::exception& error) {
            KZ_TRACE_POINT_PRINTF(CoreTaskServerHttp, KZTrace::lvlNone, "Error starting HTTP AI server", "%s",
                                  error.what());
        }
    }
}

IoContextRing::IoContextRing(size_t count)
{
    count = std::max<size_t>(1, count);
    for (size_t i = 0; i < count; ++i) {
        // One thread runs each: the context may skip locking its queue.
        m_contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    for (const auto& context : m_contexts) {
        m_workers.push_back(std::make_unique<IoWorkers>(*context, 1));
    }
}

IoContextRing::~IoContextRing()
{
    stop();
}

asio::io_context& IoContextRing::next()
{
    // With 3 contexts, turns 0, 1, 2, 3 pick 0, 1, 2, 0. Relaxed order suffices because only the
    // counter itself is shared.
    return *m_contexts[m_turn.fetch_add(1, std::memory_order_relaxed) % m_contexts.size()];
}

void IoContextRing::stop()
{
    m_workers.clear();
}

}  // namespace KZ
