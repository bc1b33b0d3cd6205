#include "Core/kz_server_status_reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "Core/kz_http_session.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_thread_name.h"
#include "Utilities/kz_trace.h"

namespace KZ {

namespace {

bool pingingOn(double interval_s, const std::string& url)
{
    // NaN and infinity switch pinging off like 0 does: neither is a period.
    return std::isfinite(interval_s) && interval_s > 0 && !url.empty();
}

std::string utcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64] = {};
    std::strftime(text, sizeof(text), "%FT%TZ", &utc);
    return text;
}

}  // namespace

CoreServerStatusReporter::CoreServerStatusReporter(std::function<json()> system_info)
    : m_system_info(std::move(system_info))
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
    const bool on = pingingOn(m_ping_interval_s, m_ping_url);
    const bool announced = !m_hosts.empty();
    lock.unlock();
    if (!on) {
        stop();
    } else if (announced) {
        start();
    }
}

void CoreServerStatusReporter::setup_host(const std::string& host, const std::string& scheme, const std::string& port)
{
    KZ_TRACE_SCOPE_PRINTF(CoreServerStatusReporter, KZTrace::lvlBasic, "CoreServerStatusReporter::setup", "%s",
                          host.c_str());
    if (!host.empty()) {
        std::string address = host;
        if (host.find("://") == std::string::npos && !scheme.empty()) {
            address = scheme + address;
        }
        if (host.find(':') == std::string::npos && !port.empty()) {
            address += ":" + port;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (std::find(m_hosts.begin(), m_hosts.end(), address) == m_hosts.end()) {
            m_hosts.push_back(address);
        }
    }
    start();
}

std::vector<std::string> CoreServerStatusReporter::hosts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hosts;
}

void CoreServerStatusReporter::start()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_worker.joinable() || m_stop || !pingingOn(m_ping_interval_s, m_ping_url)) {
        return;
    }
    m_worker = std::thread(&CoreServerStatusReporter::workerThread, this);
    m_signal.wait(lock, [this] { return m_worker_started; });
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

int32_t CoreServerStatusReporter::reminderPeriod(double interval_s)
{
    const double period = 3600.0 / interval_s;
    if (!(period >= 0)) {
        return 0;
    }
    if (period >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(period);
}

bool CoreServerStatusReporter::doNotDisturbNext(int32_t& countdown, int32_t period)
{
    const bool do_not_disturb = countdown > 0;
    countdown = countdown < 1 ? period : countdown - 1;
    return do_not_disturb;
}

std::chrono::nanoseconds CoreServerStatusReporter::waitOf(double interval_s)
{
    const double ns = std::ceil(interval_s * 1e9);
    // Kept well below the clock's limit so that now() + wait cannot overflow.
    constexpr double largest = static_cast<double>(std::numeric_limits<int64_t>::max() / 4);
    if (!(ns < largest)) {
        return std::chrono::nanoseconds(static_cast<int64_t>(largest));
    }
    return std::chrono::nanoseconds(ns > 0 ? static_cast<int64_t>(ns) : 0);
}

void CoreServerStatusReporter::workerThread()
{
    KZ_TRACE_SCOPE(CoreServerStatusReporter, KZTrace::lvlBasic, "CoreServerStatusReporter::workerThread");
    threadNameSet("KZStatusReporter");
    double interval_s = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_start_time = utcNow();
        interval_s = m_ping_interval_s;
        m_worker_started = true;
        m_signal.notify_all();
    }
    const int32_t period = reminderPeriod(interval_s);
    int32_t countdown = 0;
    while (!m_stop) {
        KZ_TRACE_POINT(CoreServerStatusReporter, KZTrace::lvlDetailed, "CoreServerStatusReporter::workerThread : ping");
        std::vector<std::string> hosts;
        std::string url;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hosts = m_hosts;
            url = m_ping_url;
            interval_s = m_ping_interval_s;
        }
        ping(hosts, url, interval_s, doNotDisturbNext(countdown, period));
        std::unique_lock<std::mutex> lock(m_mutex);
        m_signal.wait_for(lock, waitOf(interval_s), [this] { return m_stop.load(); });
    }
}

void CoreServerStatusReporter::ping(const std::vector<std::string>& hosts, const std::string& url, double interval_s,
                                    bool do_not_disturb)
{
    try {
        json record = {{"hostname", hosts},
                       {"sysinfo", m_system_info ? m_system_info() : json::object()},
                       {"ping_interval", interval_s},
                       {"do_not_disturb", do_not_disturb}};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            record["start_time"] = m_start_time;
        }
        HttpSession session;
        session.setUrl(url);
        session.setHeader("Content-Type", "application/json");
        session.setTimeoutMs(5000);
        session.setConnectTimeoutMs(5000);
        const HttpResponse response = session.post(JsonHelper::dumpText(record));
        if (response.status_code == 0) {
            KZ_TRACE_POINT_PRINTF(CoreServerStatusReporter, KZTrace::lvlNone, "Fail to ping URL",
                                  "%s; client error = %s", url.c_str(), response.error.c_str());
        } else if (response.status_code != 200) {
            KZ_TRACE_POINT_PRINTF(CoreServerStatusReporter, KZTrace::lvlNone, "Fail to ping URL",
                                  "%s; server response = %s", url.c_str(), response.text.c_str());
        }
    } catch (const std::exception& error) {
        KZ_TRACE_POINT_PRINTF(CoreServerStatusReporter, KZTrace::lvlNone, "Fail to ping URL", "%s; exception = %s",
                              url.c_str(), error.what());
    }
}

}  // namespace KZ
