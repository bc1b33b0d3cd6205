#include "client/kz_server_discovery.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Utilities/kz_wait_interruption.h"
#include "client/kz_client.h"

namespace KZ {
namespace discovery {

namespace {

constexpr size_t kProbeWindow = 255;
constexpr uint64_t kProbeConnectionTimeoutMs = 3000;
constexpr uint64_t kProbeInferenceTimeoutMs = 180000;
// A host name is at most 253 characters; a numeral longer than this can only
// come from a width no host name could carry.
constexpr int kLongestNumeral = 255;

// "address[:port]" split at the first ":".
std::pair<std::string, std::string> portSplit(const std::string& text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return {text, std::string()};
    }
    return {text.substr(0, colon), text.substr(colon + 1)};
}

std::string withPort(std::string host, const std::string& port)
{
    return port.empty() ? host : host + ":" + port;
}

// A dotted IPv4 address in host byte order.
uint32_t addressParse(const std::string& text)
{
    in_addr address{};
    errno = 0;
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        throw std::invalid_argument(std::strerror(errno != 0 ? errno : EINVAL));
    }
    return ntohl(address.s_addr);
}

// The prefix length of a netmask given in host byte order.
int prefixLength(uint32_t mask)
{
    int prefix = 0;
    bool ended = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const uint32_t byte = (mask >> shift) & 0xFF;
        if (ended) {
            if (byte != 0) {
                throw std::invalid_argument("non-contiguous netmask");
            }
            continue;
        }
        switch (byte) {
        case 255: prefix += 8; break;
        case 254: prefix += 7; ended = true; break;
        case 252: prefix += 6; ended = true; break;
        case 248: prefix += 5; ended = true; break;
        case 240: prefix += 4; ended = true; break;
        case 224: prefix += 3; ended = true; break;
        case 192: prefix += 2; ended = true; break;
        case 128: prefix += 1; ended = true; break;
        case 0: ended = true; break;
        default: throw std::out_of_range("non-contiguous netmask");
        }
    }
    return prefix;
}

std::string dottedDecimal(uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

void hostCountCheck(uint64_t count)
{
    if (count > MAX_SCAN_HOSTS) {
        throw std::invalid_argument("Too many hosts to scan: " + std::to_string(count) + " (at most " +
                                    std::to_string(MAX_SCAN_HOSTS) + ")");
    }
}

// What a scan's probes share with it. Each probe holds it: a probe still
// inside a name look-up (which nothing can cut short) when the scan is
// abandoned ends later on its own, and touches nothing the scan freed.
struct Scan {
    Scan(std::vector<std::string> ordered, probe_t run) : hosts(std::move(ordered)), probe(std::move(run)) {}

    const std::vector<std::string> hosts;
    const probe_t probe;
    std::atomic<bool> abandoned{false};
    std::mutex mutex;
    std::condition_variable changed;
    DetectionResult result;
    size_t ended = 0;  // probes that have ended, all windows together
};

// Probes one host of the scan on the calling thread, then counts it ended.
void probeRun(const std::shared_ptr<Scan>& scan, size_t index, bool interruptible)
{
    std::optional<DetectionStatus> status;
    {
        std::optional<WaitInterruption::Scope> abandon;
        if (interruptible) {
            // The probe's own waits end at their next slice once the scan is abandoned.
            abandon.emplace([scan] {
                if (scan->abandoned.load()) {
                    throw WaitInterrupted();
                }
            });
        }
        try {
            if (!scan->abandoned.load()) {
                status = scan->probe(scan->hosts[index]);
            }
        } catch (...) {
            // A probe that raises, or is abandoned, leaves its host out.
            status.reset();
        }
    }
    {
        const std::lock_guard<std::mutex> lock(scan->mutex);
        if (status && !scan->abandoned.load()) {
            scan->result.emplace_back(scan->hosts[index], *status);
        }
        ++scan->ended;
    }
    scan->changed.notify_all();
}

// Waits until the probes up to (not including) host number end have ended;
// with interruptible, in slices that run the calling thread's interruption
// check, which may end the wait by raising.
void probesAwait(Scan& scan, size_t end, bool interruptible)
{
    std::unique_lock<std::mutex> lock(scan.mutex);
    const auto all_ended = [&scan, end] { return scan.ended >= end; };
    if (!interruptible) {
        scan.changed.wait(lock, all_ended);
        return;
    }
    WaitInterruption::wait(scan.changed, lock, WaitInterruption::Clock::time_point::max(), all_ended);
}

}  // namespace

std::optional<DetectionStatus> clientProbe(const std::string& host)
{
    try {
        const auto client = Client::create(host, kProbeConnectionTimeoutMs, kProbeInferenceTimeoutMs);
        return client->ping(0.0, true) ? OK : ProtocolMismatch;
    } catch (...) {
        return std::nullopt;
    }
}

std::set<std::string> subnetHosts(const std::string& subnet, const std::string& netmask)
{
    const auto [address_text, port] = portSplit(subnet);
    const uint32_t address = addressParse(address_text);
    const int prefix = prefixLength(addressParse(netmask));
    std::set<std::string> hosts;
    if (prefix == 32) {
        hosts.insert(withPort(dottedDecimal(address), port));
        return hosts;
    }
    const uint32_t host_bits = (prefix == 0) ? 0xFFFFFFFFu : ((uint32_t(1) << (32 - prefix)) - 1);
    const uint32_t network = address & ~host_bits;
    const uint32_t broadcast = network | host_bits;
    // Checked before any host text is built: a short prefix means millions.
    hostCountCheck(uint64_t(broadcast) - network - (broadcast > network ? 1 : 0));
    for (uint64_t host = uint64_t(network) + 1; host < broadcast; ++host) {
        hosts.insert(withPort(dottedDecimal(static_cast<uint32_t>(host)), port));
    }
    return hosts;
}

std::string hostnameFromPattern(const std::string& format, int32_t number, const std::string& port)
{
    // The conversion is the trailing "%d" or "%0<width>d"; everything before
    // it is copied as it is, percent signs included.
    const size_t conversion = format.rfind('%');
    if (conversion == std::string::npos || format.back() != 'd') {
        throw std::runtime_error("Error during formatting.");
    }
    const std::string conversion_text = format.substr(conversion);
    // A padding width no host name could carry is refused before formatting.
    const size_t width_at = conversion_text.size() > 1 && conversion_text[1] == '0' ? 2 : 1;  // after the "0" flag
    const long width = std::strtol(conversion_text.c_str() + width_at, nullptr, 10);
    if (width > kLongestNumeral || width < -kLongestNumeral) {
        throw std::runtime_error("Error during formatting.");
    }
    const int length = std::snprintf(nullptr, 0, conversion_text.c_str(), number);
    if (length < 0 || length > kLongestNumeral) {
        throw std::runtime_error("Error during formatting.");
    }
    std::string numeral(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(numeral.data(), numeral.size(), conversion_text.c_str(), number);
    numeral.resize(static_cast<size_t>(length));
    return withPort(format.substr(0, conversion) + numeral, port);
}

std::set<std::string> hostnameHosts(const std::string& pattern, int32_t first, int32_t last, int32_t width)
{
    std::set<std::string> hosts;
    if (width == 0) {
        hosts.insert(pattern);
        return hosts;
    }
    if (first > last) {
        return hosts;
    }
    hostCountCheck(uint64_t(int64_t(last) - int64_t(first) + 1));
    const auto [prefix, port] = portSplit(pattern);
    const std::string plain = prefix + "%d";
    const std::string padded = prefix + "%0" + std::to_string(width) + "d";
    for (int64_t number = first; number <= last; ++number) {
        hosts.insert(hostnameFromPattern(plain, static_cast<int32_t>(number), port));
        hosts.insert(hostnameFromPattern(padded, static_cast<int32_t>(number), port));
        hostCountCheck(hosts.size());
    }
    return hosts;
}

DetectionResult detectServers(const std::set<std::string>& hosts, const probe_t& probe)
{
    const auto scan = std::make_shared<Scan>(std::vector<std::string>(hosts.begin(), hosts.end()), probe);
    const size_t count = scan->hosts.size();
    // A caller whose waits can be interrupted (Ctrl-C, from Python) can end
    // the scan within a slice: its probes are abandoned (their own waits end
    // at their next slice) and left to end on their own, without holding it.
    const bool interruptible = WaitInterruption::installed();
    for (size_t window = 0; window < count; window += kProbeWindow) {
        const size_t end = std::min(count, window + kProbeWindow);
        size_t started = window;
        std::exception_ptr start_failure;
        for (; started < end; ++started) {
            try {
                std::thread(probeRun, scan, started, interruptible).detach();
            } catch (...) {
                start_failure = std::current_exception();
                break;
            }
        }
        try {
            probesAwait(*scan, started, interruptible);
        } catch (...) {
            scan->abandoned = true;
            throw;
        }
        if (start_failure) {
            std::rethrow_exception(start_failure);
        }
    }
    const std::lock_guard<std::mutex> lock(scan->mutex);
    return scan->result;
}

}  // namespace discovery

DetectionResult detectSubnetServers(const std::string& subnet, const std::string& netmask)
{
    return discovery::detectServers(discovery::subnetHosts(subnet, netmask));
}

DetectionResult detectHostnameServers(const std::string& pattern, int32_t first, int32_t last, int32_t width)
{
    return discovery::detectServers(discovery::hostnameHosts(pattern, first, last, width));
}

}  // namespace KZ
