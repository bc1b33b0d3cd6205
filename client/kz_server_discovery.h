#pragma once
// Finding task servers: a set of host texts (every host of an IPv4 subnet,
// or names made from a pattern and a range of numbers) probed concurrently,
// at most 255 at a time and no more than the process's descriptors allow, by
// making a client and pinging it.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace KZ {

enum DetectionStatus : int32_t {
    OK = 0,                // a client was made and its ping succeeded
    ProtocolMismatch = 1,  // a client was made but its ping failed
    HostAlive = 2,         // declared; no scan produces it
};

using DetectionResult = std::vector<std::pair<std::string, DetectionStatus>>;

// Largest number of hosts one scan accepts; more raise std::invalid_argument
// before any host text is built.
inline constexpr size_t MAX_SCAN_HOSTS = 65534;

// Scans every host of the subnet "a.b.c.d[:port]" under the dotted netmask.
// An unparsable address or netmask raises std::invalid_argument; a netmask
// byte that no contiguous mask has raises std::out_of_range, a set bit after
// the mask's end std::invalid_argument (both "non-contiguous netmask").
DetectionResult detectSubnetServers(const std::string& subnet, const std::string& netmask);

// Scans "prefix[:port]" followed by every number of [first, last], plain and
// zero-padded to width; width 0 scans the pattern itself.
DetectionResult detectHostnameServers(const std::string& pattern, int32_t first, int32_t last, int32_t width);

namespace discovery {

// Probes one host text: the verdict, or nothing when the host is to be left
// out. A probe that could not ask its host for want of local resources (no
// descriptor, thread or memory left) raises std::system_error with that code
// (see localShortage): the host is probed again. Anything else it raises
// leaves the host out.
using probe_t = std::function<std::optional<DetectionStatus>(const std::string& host)>;

// Whether error tells that this process or host ran short of descriptors,
// threads, buffers or memory: nothing was asked of the peer.
bool localShortage(const std::error_code& error);

// The probe of a real scan: the host's name looked up by the process's
// resolver (kz_name_resolver.h), whose wait the scan can abandon, then a
// client for each address found (3000 ms connection time-out) until one is
// made, pinged quietly.
std::optional<DetectionStatus> clientProbe(const std::string& host);

// Host sets of the two scans, without probing.
std::set<std::string> subnetHosts(const std::string& subnet, const std::string& netmask);
std::set<std::string> hostnameHosts(const std::string& pattern, int32_t first, int32_t last, int32_t width);

// One host text: the prefix of format copied literally, then number formatted
// by format's trailing conversion ("%d" or "%0<width>d"), then ":" and port
// when port is not empty. Raises std::runtime_error "Error during formatting."
// when the number cannot be formatted.
std::string hostnameFromPattern(const std::string& format, int32_t number, const std::string& port);

// How many probes a window runs at once: 255, or fewer when the descriptors
// that this process may still open would not hold that many clients.
size_t probeWindow();

// Probes every host with probe, a window of hosts at a time on threads of
// their own, joined before the next window starts; scans on several threads
// share the window (probeWindow split among the scans under way, see
// kz_probe_census.h). Hosts whose probe could not ask are probed again in a
// later window, which holds no more probes than could ask in the last (at
// least one); a window of one that could not ask is tried again alone in the
// process (once no other scan's probe runs), and when that one cannot ask
// either, the scan raises its std::system_error, naming the cause. A probe
// that raises NameServiceBusy (kz_name_resolver.h) ends the scan with it.
// When the calling thread has an interruption check (Utilities/kz_wait_interruption.h),
// the wait for a window runs it between slices; when it raises, the probes
// of the window are abandoned (their own waits, name look-ups included, see
// a check that raises WaitInterrupted) and joined, and the scan raises the
// check's exception. A check that parks the thread for good ends and joins
// them first (WaitInterruption::OwnThreads).
DetectionResult detectServers(const std::set<std::string>& hosts, const probe_t& probe = clientProbe);

}  // namespace discovery
}  // namespace KZ
