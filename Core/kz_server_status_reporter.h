#pragma once
// Tells a monitoring endpoint which task servers run on this host. The core
// system owns one reporter; it reads its settings from the environment
// (KZ_SERVER_PING_URL, KZ_SERVER_PING_INTERVAL) and pings only once a server
// has announced itself through setup_host, so building it starts no thread.
// A worker thread then POSTs a status record at once and after every
// interval, until stop (the destructor) ends it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kz_json_helpers.h"

namespace KZ {

class CoreServerStatusReporter {
public:
    // The system information of each record comes from system_info, given by
    // the reporter's owner, so that a ping during the owner's teardown never
    // builds a new core system; without it the record carries an empty object.
    explicit CoreServerStatusReporter(std::function<json()> system_info = {});
    ~CoreServerStatusReporter();

    CoreServerStatusReporter(const CoreServerStatusReporter&) = delete;
    CoreServerStatusReporter& operator=(const CoreServerStatusReporter&) = delete;

    // Re-reads the settings from the environment; called by the constructor.
    // An interval that is not a positive finite number, or no URL, switches
    // pinging off.
    void initialize();

    // Announces a server: host, with scheme put in front unless host holds
    // "://" and ":" port appended unless host holds ":", joins the hosts list
    // (no duplicates); then start.
    void setup_host(const std::string& host, const std::string& scheme, const std::string& port);

    // Starts the worker unless it runs, pinging is off or the reporter was
    // stopped; returns once the worker has started.
    void start();

    // Stops and joins the worker thread; returns at once when none runs. A
    // stopped reporter never pings again.
    void stop();

    // The announced addresses, in order of announcement.
    std::vector<std::string> hosts() const;

    // The number of reminder-free pings between two with do_not_disturb
    // false: 3600 / interval, truncated and held within 32 bits.
    static int32_t reminderPeriod(double interval_s);
    // The do_not_disturb flag of the next ping, advancing countdown.
    static bool doNotDisturbNext(int32_t& countdown, int32_t period);
    // The wait between pings, rounded up to whole nanoseconds; intervals the
    // clock cannot hold give the largest wait.
    static std::chrono::nanoseconds waitOf(double interval_s);

private:
    void workerThread();
    void ping(const std::vector<std::string>& hosts, const std::string& url, double interval_s, bool do_not_disturb);

    const std::function<json()> m_system_info;
    std::vector<std::string> m_hosts;  // announced server addresses, no duplicates
    std::string m_ping_url;            // empty: pinging off
    double m_ping_interval_s = 30.0;   // not positive and finite: pinging off
    std::string m_start_time;          // UTC time the worker started
    mutable std::mutex m_mutex;        // guards the members above and the thread start
    std::thread m_worker;
    std::atomic<bool> m_stop{false};
    std::condition_variable m_signal;  // start handshake and the wait between pings
    bool m_worker_started = false;     // the start handshake, under m_mutex
};

}  // namespace KZ
