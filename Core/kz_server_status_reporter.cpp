#include "Core/kz_server_status_reporter.h"

#include <cstdlib>

namespace KZ {

CoreServerStatusReporter::CoreServerStatusReporter()
{
    initialize();
}

CoreServerStatusReporter::~CoreServerStatusReporter()
{
    stop();
}

void CoreServerStatusReporter::initialize()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const char* interval = std::getenv("KZ_SERVER_PING_INTERVAL");
    // Text that is not a number reads as 0, which switches pinging off.
    m_ping_interval_s = interval != nullptr ? std::strtod(interval, nullptr) : 30.0;
    const char* url = std::getenv("KZ_SERVER_PING_URL");
    m_ping_url = url != nullptr ? url : "";
    if (m_ping_interval_s <= 0 || m_ping_url.empty()) {
        lock.unlock();
        stop();
    }
    // Otherwise pinging waits for the first server to announce itself.
}

void CoreServerStatusReporter::stop()
{
    if (!m_worker.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_signal.notify_all();
    }
    m_worker.join();
}

}  // namespace KZ
