#pragma once
// Tells a monitoring endpoint which task servers run on this host. The core
// system owns one reporter; it reads its settings from the environment
// (KZ_SERVER_PING_URL, KZ_SERVER_PING_INTERVAL) and pings only once a server
// has announced itself, so building it starts no thread.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KZ {

class CoreServerStatusReporter {
public:
    CoreServerStatusReporter();
    ~CoreServerStatusReporter();

    CoreServerStatusReporter(const CoreServerStatusReporter&) = delete;
    CoreServerStatusReporter& operator=(const CoreServerStatusReporter&) = delete;

    // Re-reads the settings from the environment; called by the constructor.
    void initialize();

    // Stops and joins the worker thread; returns at once when none runs. A
    // stopped reporter never pings again.
    void stop();

private:
    std::vector<std::string> m_hosts;  // announced server addresses, no duplicates
    std::string m_ping_url;            // empty: pinging off
    double m_ping_interval_s = 30.0;   // 0 or less: pinging off
    std::string m_start_time;          // UTC time the worker started
    std::mutex m_mutex;                // guards the members above and the thread start
    std::thread m_worker;
    std::atomic<bool> m_stop{false};
    std::condition_variable m_signal;  // start handshake and the wait between pings
};

}  // namespace KZ
