#include "client/kz_server_discovery.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/error.hpp>

#include "Utilities/kz_wait_interruption.h"
#include "client/kz_client.h"
#include "client/kz_name_resolver.h"
#include "client/kz_probe_census.h"

namespace KZ {
namespace discovery {

namespace {

constexpr size_t kProbeWindow = 255;
// What one probe's TCP client holds: two I/O contexts of three descriptors
// each and its connection, and one to spare.
constexpr size_t kDescriptorsPerProbe = 8;
// Descriptors a window leaves to the rest of the program and to the name
// look-ups under way.
constexpr size_t kReservedDescriptors = 96;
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

// A probe's outcome: a verdict, the host left out, not asked at all, or a
// failure that ends the scan.
struct Outcome {
    std::optional<DetectionStatus> status;
    std::optional<std::system_error> shortage;  // could not ask: probed again
    std::exception_ptr failure;                 // the name service could not be asked: the scan raises it
};

// One window of a scan: what its probes share with the scan's thread, which
// joins them before the window's frame ends.
struct Window {
    Window(const std::vector<std::string>& all, const probe_t& run, std::vector<size_t> taken)
        : hosts(all), probe(run), numbers(std::move(taken)), outcomes(numbers.size())
    {
    }

    const std::vector<std::string>& hosts;
    const probe_t& probe;
    const std::vector<size_t> numbers;  // host numbers, one per probe
    std::vector<Outcome> outcomes;      // by probe, each written by its probe only
    std::atomic<bool> abandoned{false};
    std::mutex mutex;
    std::condition_variable changed;
    DetectionResult answered;  // in the order the probes ended
    size_t ended = 0;
};

// Probes one host of the window on the calling thread, then counts it ended.
void probeRun(Window& window, size_t probe, bool interruptible)
{
    const std::string& host = window.hosts[window.numbers[probe]];
    Outcome outcome;
    {
        std::optional<WaitInterruption::Scope> abandon;
        if (interruptible) {
            // The probe's own waits end at their next slice once the scan is abandoned.
            abandon.emplace([&window] {
                if (window.abandoned.load()) {
                    throw WaitInterrupted();
                }
            });
        }
        try {
            if (!window.abandoned.load()) {
                outcome.status = window.probe(host);
            }
        } catch (const std::system_error& error) {
            if (localShortage(error.code())) {
                outcome.shortage = error;
            }
        } catch (const NameServiceBusy&) {
            // Not "no server there": nobody could be asked for the address.
            outcome.failure = std::current_exception();
        } catch (...) {
            // A probe that raises, or is abandoned, leaves its host out.
        }
    }
    {
        const std::lock_guard<std::mutex> lock(window.mutex);
        if (outcome.status && !window.abandoned.load()) {
            window.answered.emplace_back(host, *outcome.status);
        }
        window.outcomes[probe] = std::move(outcome);
        ++window.ended;
    }
    window.changed.notify_all();
}

// The probe threads of one window, joined whichever way the window ends.
class ProbeThreads {
public:
    explicit ProbeThreads(Window& window) : m_window(window) {}
    ~ProbeThreads() { abandon(); }
    ProbeThreads(const ProbeThreads&) = delete;
    ProbeThreads& operator=(const ProbeThreads&) = delete;

    void start(size_t probe, bool interruptible)
    {
        m_threads.emplace_back(probeRun, std::ref(m_window), probe, interruptible);
    }

    size_t started() const { return m_threads.size(); }

    // Lets the probes end at their next slice and waits for them.
    void abandon() noexcept
    {
        m_window.abandoned = true;
        join();
    }

    void join() noexcept
    {
        for (std::thread& thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    Window& m_window;
    std::vector<std::thread> m_threads;
};

// Waits until the started probes have ended; with interruptible, in slices
// that run the calling thread's interruption check, which may end the wait by
// raising.
void probesAwait(Window& window, size_t started, bool interruptible)
{
    std::unique_lock<std::mutex> lock(window.mutex);
    const auto all_ended = [&window, started] { return window.ended >= started; };
    if (!interruptible) {
        window.changed.wait(lock, all_ended);
        return;
    }
    WaitInterruption::wait(window.changed, lock, WaitInterruption::Clock::time_point::max(), all_ended);
}

// Descriptors this process has open (0 when it cannot tell).
size_t openDescriptors()
{
    DIR* const listing = ::opendir("/proc/self/fd");
    if (listing == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(listing);
    return count > 0 ? count - 1 : 0;  // the listing's own
}

// Runs one window of probes over the given host numbers; appends their
// verdicts to result and returns the numbers of the hosts not asked. A
// window of one alone runs once no other probe of the process runs.
std::vector<size_t> windowRun(const std::vector<std::string>& hosts, const probe_t& probe, std::vector<size_t> numbers,
                              bool alone, DetectionResult& result)
{
    // A caller whose waits can be interrupted (Ctrl-C, from Python) can end
    // the scan within a slice: its probes are abandoned, end at their next
    // slice, and are joined before the scan raises.
    const bool interruptible = WaitInterruption::installed();
    std::optional<ProbeCensus::Alone> alone_turn;
    std::optional<ProbeCensus::Probes> counted;
    if (alone) {
        alone_turn.emplace(interruptible);
    } else {
        counted.emplace(numbers.size(), interruptible);
    }
    Window window(hosts, probe, std::move(numbers));
    ProbeThreads threads(window);
    const WaitInterruption::OwnThreads own([&threads] { threads.abandon(); });
    std::exception_ptr start_failure;
    for (size_t index = 0; index < window.numbers.size(); ++index) {
        try {
            threads.start(index, interruptible);
        } catch (...) {
            start_failure = std::current_exception();
            break;
        }
    }
    probesAwait(window, threads.started(), interruptible);  // raising, the threads abandon
    threads.join();
    if (window.abandoned.load()) {
        throw WaitInterrupted();  // ended by a check that did not raise: the verdicts are not all in
    }
    if (start_failure) {
        std::rethrow_exception(start_failure);
    }
    for (const Outcome& outcome : window.outcomes) {
        if (outcome.failure) {
            std::rethrow_exception(outcome.failure);
        }
    }
    result.insert(result.end(), window.answered.begin(), window.answered.end());
    std::vector<size_t> unasked;
    for (size_t index = 0; index < window.numbers.size(); ++index) {
        if (window.outcomes[index].shortage) {
            unasked.push_back(window.numbers[index]);
        }
    }
    if (alone && !unasked.empty()) {
        // The probe ran alone, yet could not ask: the process lacks what one
        // probe needs, and no later window would fare better.
        rlimit limit{};
        const bool limited = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
        throw std::system_error(window.outcomes.front().shortage->code(),
                                "Server scan: could not probe " + hosts[window.numbers.front()] +
                                    ", even with no other probe running (" + std::to_string(openDescriptors()) +
                                    " files open" +
                                    (limited ? " of " + std::to_string(limit.rlim_cur) + " allowed" : "") + ")");
    }
    return unasked;
}

}  // namespace

bool localShortage(const std::error_code& error)
{
    // The system's error numbers, also as the network library reports them.
    const std::error_category& category = error.category();
    if (category != std::system_category() && category != std::generic_category() &&
        category != asio::error::get_system_category()) {
        return false;
    }
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
        return true;
    default:
        return false;
    }
}

size_t probeWindow()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kProbeWindow;
    }
    const size_t used = openDescriptors() + kReservedDescriptors;
    const size_t spare = limit.rlim_cur > used ? limit.rlim_cur - used : 0;
    return std::clamp<size_t>(spare / kDescriptorsPerProbe, 1, kProbeWindow);
}

std::optional<DetectionStatus> clientProbe(const std::string& host)
{
    ServerAddress address;
    try {
        address = ServerAddress::fromHostname(host);
    } catch (...) {
        return std::nullopt;  // no port a server could listen on
    }
    // Looked up apart from connecting: a look-up nothing can cut short holds
    // the resolver's thread, never this probe or its client. An address in
    // numbers (the C library's forms, "127.0.257" included) needs no look-up.
    in_addr numeric{};
    const std::vector<std::string> found = ::inet_aton(address.host.c_str(), &numeric) != 0
                                               ? std::vector<std::string>{address.host}
                                               : NameResolver::system().resolve(address.host);
    for (const std::string& numeric : found) {
        ServerAddress reached = address;
        reached.host = numeric;
        try {
            const auto client = Client::create(reached.toString(), kProbeConnectionTimeoutMs, kProbeInferenceTimeoutMs);
            return client->ping(0.0, true) ? OK : ProtocolMismatch;
        } catch (const std::system_error& error) {
            if (localShortage(error.code())) {
                throw;
            }
        } catch (const WaitInterrupted&) {
            throw;
        } catch (...) {
            // No server there: the next address, if any.
        }
    }
    return std::nullopt;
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
    const ProbeCensus::Scan counted;
    const std::vector<std::string> ordered(hosts.begin(), hosts.end());
    DetectionResult result;
    std::deque<size_t> unasked;  // hosts to probe again, before the rest
    size_t next = 0;
    // After a window whose probes ran short, the next holds no more probes
    // than got to ask there (one when none did): the probes competed for
    // what the process had left. When a window of one ran short, the next
    // runs alone in the process: other scans' probes may have held what it lacked.
    size_t most = kProbeWindow;
    bool alone = false;
    while (next < ordered.size() || !unasked.empty()) {
        // Scans under way at once share what the process may open.
        const size_t shared = std::max<size_t>(1, probeWindow() / std::max<size_t>(1, ProbeCensus::scans()));
        const size_t size = alone ? 1 : std::min(shared, most);
        std::vector<size_t> numbers;
        while (numbers.size() < size && !unasked.empty()) {
            numbers.push_back(unasked.front());
            unasked.pop_front();
        }
        while (numbers.size() < size && next < ordered.size()) {
            numbers.push_back(next++);
        }
        const size_t probed = numbers.size();
        const std::vector<size_t> again = windowRun(ordered, probe, std::move(numbers), alone, result);
        unasked.insert(unasked.end(), again.begin(), again.end());
        most = again.empty() ? kProbeWindow : std::max<size_t>(1, probed - again.size());
        alone = probed == 1 && !again.empty();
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
