#include "client/kz_server_discovery.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <future>
#include <mutex>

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

// Waits for every probe of a window; with interruptible, in slices that run
// the calling thread's interruption check, which may end the wait by raising.
void probesAwait(std::vector<std::future<void>>& probes, bool interruptible)
{
    for (std::future<void>& running : probes) {
        if (!interruptible) {
            running.wait();
            continue;
        }
        while (running.wait_for(WaitInterruption::kSlice) != std::future_status::ready) {
            WaitInterruption::check();
        }
    }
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
    DetectionResult result;
    std::mutex result_mutex;
    const std::vector<std::string> ordered(hosts.begin(), hosts.end());
    // A caller whose waits can be interrupted (Ctrl-C, from Python) can end
    // the scan: its probes then have their own waits end at their next slice,
    // and the scan raises once they have ended.
    const bool interruptible = WaitInterruption::installed();
    std::atomic<bool> abandoned{false};
    const auto probeRun = [&](size_t index) {
        std::optional<WaitInterruption::Scope> abandon;
        if (interruptible) {
            abandon.emplace([&abandoned] {
                if (abandoned.load()) {
                    throw WaitInterrupted();
                }
            });
        }
        std::optional<DetectionStatus> status;
        try {
            if (!abandoned.load()) {
                status = probe(ordered[index]);
            }
        } catch (...) {
            // A probe that raises, or is abandoned, leaves its host out.
            status.reset();
        }
        if (status && !abandoned.load()) {
            std::lock_guard<std::mutex> lock(result_mutex);
            result.emplace_back(ordered[index], *status);
        }
    };
    for (size_t window = 0; window < ordered.size(); window += kProbeWindow) {
        const size_t end = std::min(ordered.size(), window + kProbeWindow);
        std::vector<std::future<void>> probes;
        std::exception_ptr start_failure;
        for (size_t index = window; index < end && !start_failure; ++index) {
            try {
                probes.push_back(std::async(std::launch::async, probeRun, index));
            } catch (...) {
                start_failure = std::current_exception();
            }
        }
        try {
            probesAwait(probes, interruptible);
        } catch (...) {
            abandoned = true;
            probesAwait(probes, false);
            throw;
        }
        if (start_failure) {
            std::rethrow_exception(start_failure);
        }
    }
    return result;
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
