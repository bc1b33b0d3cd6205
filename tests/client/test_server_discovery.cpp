// Server discovery: host sets of the two scans, probe windows with a
// stand-in probe (nothing is sent), and real scans of 127.0.0.1 only.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Utilities/kz_wait_interruption.h"
#include "client/kz_name_resolver.h"
#include "client/kz_server_discovery.h"
#include "tests/client/client_test_support.h"

namespace {

using kzclient::expectKZException;

// Descriptors the test process has open.
size_t openDescriptorCount()
{
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        static_cast<void>(entry);
        ++count;
    }
    return count - 1;  // the listing's own
}

// Lets the process open enough descriptors for windows of 255 probes, when it may.
bool fullWindowsAllowed()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    const rlim_t wanted = openDescriptorCount() + 96 + 8 * 255;
    if (limit.rlim_cur >= wanted) {
        return true;
    }
    if (limit.rlim_max < wanted) {
        return false;
    }
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

using namespace std::chrono_literals;
using Hosts = std::set<std::string>;
namespace discovery = KZ::discovery;

TEST(DiscoveryHosts, SubnetHostsLeaveOutNetworkAndBroadcast)
{
    const Hosts hosts = discovery::subnetHosts("192.168.1.77", "255.255.255.0");
    Hosts expected;
    for (int i = 1; i <= 254; ++i) {
        expected.insert("192.168.1." + std::to_string(i));
    }
    EXPECT_EQ(hosts, expected);
    // Texts are ordered by bytes: 10 comes before 2.
    EXPECT_EQ(*std::next(hosts.begin()), "192.168.1.10");

    for (const std::string& host : discovery::subnetHosts("192.168.1.77:9000", "255.255.255.0")) {
        EXPECT_EQ(host.substr(host.size() - 5), ":9000") << host;
    }
    EXPECT_EQ(discovery::subnetHosts("10.1.2.3", "255.255.255.255"), Hosts{"10.1.2.3"});
    EXPECT_TRUE(discovery::subnetHosts("10.1.2.3", "255.255.255.254").empty());

    const Hosts wide = discovery::subnetHosts("10.0.1.9", "255.255.254.0");
    EXPECT_EQ(wide.size(), 510u);
    EXPECT_EQ(wide.count("10.0.0.0") + wide.count("10.0.1.255"), 0u);
    EXPECT_EQ(wide.count("10.0.0.1") + wide.count("10.0.1.254") + wide.count("10.0.0.255") + wide.count("10.0.1.0"), 4u);
}

TEST(DiscoveryHosts, BadAddressesAndNetmasksAreRefused)
{
    const struct {
        const char* subnet;
        const char* netmask;
        bool out_of_range;
        const char* text;
    } cases[] = {
        {"192.168.1.77", "255.255.250.0", true, "non-contiguous netmask"},
        {"192.168.1.77", "255.0.255.0", false, "non-contiguous netmask"},
        {"192.168.1.300", "255.255.255.0", false, "Invalid argument"},
        {"192.168.1.7", "255.255.255", false, "Invalid argument"},
        {"host:80", "255.255.255.0", false, "Invalid argument"},
        // Scans above 65,534 hosts are refused before any host text is built.
        {"10.0.0.0", "255.0.0.0", false, "Too many hosts to scan: 16777214"},
        {"10.0.0.0", "0.0.0.0", false, "Too many hosts to scan: 4294967294"},
    };
    for (const auto& c : cases) {
        try {
            discovery::subnetHosts(c.subnet, c.netmask);
            ADD_FAILURE() << c.subnet << " " << c.netmask;
        } catch (const std::out_of_range& error) {
            EXPECT_TRUE(c.out_of_range) << c.netmask;
            EXPECT_STREQ(error.what(), c.text);
        } catch (const std::invalid_argument& error) {
            EXPECT_FALSE(c.out_of_range) << c.netmask;
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.text));
        }
    }
    EXPECT_EQ(discovery::subnetHosts("10.0.0.0", "255.255.0.0").size(), 65534u);
}

TEST(DiscoveryHosts, HostnameSetsHoldPlainAndPaddedNumbers)
{
    const struct {
        const char* pattern;
        int32_t first;
        int32_t last;
        int32_t width;
        Hosts expected;
    } cases[] = {
        {"host", 1, 2, 3, {"host001", "host002", "host1", "host2"}},
        {"h:9000", 7, 7, 2, {"h07:9000", "h7:9000"}},
        {"n", 8, 9, 1, {"n8", "n9"}},
        {"keep:1", 1, 100, 0, {"keep:1"}},
        {"host", 3, 2, 3, {}},
        {"host", -1, -1, 3, {"host-01", "host-1"}},
        {"a%db", 5, 5, 2, {"a%db05", "a%db5"}},
        {"w", 4, 4, -3, {"w4", "w4  "}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(discovery::hostnameHosts(c.pattern, c.first, c.last, c.width), c.expected) << c.pattern;
    }
    EXPECT_THROW(discovery::hostnameHosts("h", 0, 70000, 3), std::invalid_argument);
    EXPECT_THROW(discovery::hostnameHosts("h", INT32_MIN, INT32_MAX, 3), std::invalid_argument);
}

TEST(DiscoveryHosts, FormattingThatCannotBeHeldRaises)
{
    EXPECT_EQ(discovery::hostnameFromPattern("p%%x%05d", -42, "81"), "p%%x-0042:81");
    try {
        discovery::hostnameFromPattern("p%01000000000d", 1, "");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Error during formatting.");
    }
}

TEST(DiscoveryProbes, WindowsOf255RunTogetherAndOneAfterAnother)
{
    if (!fullWindowsAllowed()) {
        GTEST_SKIP() << "this process may not open the descriptors of 255 probes";
    }
    const Hosts hosts = discovery::subnetHosts("10.0.1.9", "255.255.254.0");
    const std::vector<std::string> ordered(hosts.begin(), hosts.end());
    std::mutex mutex;
    std::condition_variable all_started;
    int running = 0;
    int started = 0;
    int most_at_once = 0;
    int finished = 0;
    std::vector<int> finished_before(ordered.size(), -1);
    const auto probe = [&](const std::string& host) -> std::optional<KZ::DetectionStatus> {
        const size_t index = std::lower_bound(ordered.begin(), ordered.end(), host) - ordered.begin();
        std::unique_lock<std::mutex> lock(mutex);
        finished_before[index] = finished;
        ++started;
        most_at_once = std::max(most_at_once, ++running);
        // Each probe of a window waits for the whole window to have started:
        // probes run at once, and a window holds 255 of them.
        const int window_end = std::min<int>(ordered.size(), (index / 255 + 1) * 255);
        all_started.notify_all();
        all_started.wait_for(lock, 30s, [&] { return started >= window_end; });
        --running;
        ++finished;
        if (index % 3 == 0) {
            return std::nullopt;  // left out, as a host without a server
        }
        if (index % 3 == 1) {
            throw std::runtime_error("a probe that raises is left out too");
        }
        return KZ::ProtocolMismatch;
    };
    const KZ::DetectionResult result = discovery::detectServers(hosts, probe);
    EXPECT_EQ(most_at_once, 255);
    for (size_t index = 0; index < ordered.size(); ++index) {
        // A probe of the second window starts only after the first window ended.
        EXPECT_EQ(finished_before[index] >= 255, index >= 255) << index;
    }
    std::set<std::string> reported;
    for (size_t i = 0; i < result.size(); ++i) {
        EXPECT_EQ(result[i].second, KZ::ProtocolMismatch);
        reported.insert(result[i].first);
        if (i > 0) {
            // Windows keep host-set order between them.
            const bool previous_first_window = result[i - 1].first < ordered[255];
            const bool this_first_window = result[i].first < ordered[255];
            EXPECT_TRUE(previous_first_window || !this_first_window);
        }
    }
    std::set<std::string> expected;
    for (size_t index = 2; index < ordered.size(); index += 3) {
        expected.insert(ordered[index]);
    }
    EXPECT_EQ(reported, expected);
}

TEST(DiscoveryProbes, AnInterruptedWaitAbandonsTheWindowAndEndsTheScan)
{
    if (!fullWindowsAllowed()) {
        GTEST_SKIP() << "this process may not open the descriptors of 255 probes";
    }
    // Two windows of probes that each wait a minute unless their wait is interrupted.
    const Hosts hosts = discovery::subnetHosts("10.0.1.9", "255.255.254.0");
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    const auto probe = [&](const std::string&) -> std::optional<KZ::DetectionStatus> {
        ++started;
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock<std::mutex> lock(mutex);
        try {
            KZ::WaitInterruption::wait(never, lock, KZ::WaitInterruption::Clock::now() + 60s, [] { return false; });
        } catch (...) {
            ++ended;
            throw;
        }
        ++ended;
        return KZ::OK;
    };
    const auto begun = std::chrono::steady_clock::now();
    {
        // The caller's check raises once the whole first window runs (Ctrl-C, from Python).
        const KZ::WaitInterruption::Scope interruption([&] {
            if (started.load() >= 255) {
                throw KZ::WaitInterrupted();
            }
        });
        EXPECT_THROW(discovery::detectServers(hosts, probe), KZ::WaitInterrupted);
    }
    // Far below the minute each probe would wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
    // The first window's probes ended at their next slice, before the scan raised; the second window
    // never started.
    EXPECT_EQ(ended.load(), 255);
    EXPECT_EQ(started.load(), 255);
}

TEST(DiscoveryProbes, AScanInterruptedWhileItsNamesAreLookedUpRaisesWithEveryProbeEnded)
{
    // Each probe waits for a name that the name service answers only when the test lets it: the
    // probes are abandoned within a slice and joined, and the look-ups go on without them.
    struct Service {
        std::mutex mutex;
        std::condition_variable changed;
        int looking_up = 0;
        int looked_up = 0;
        bool answer = false;
    };
    const auto service = std::make_shared<Service>();
    KZ::NameResolver resolver(
        [service](const std::string&) {
            std::unique_lock<std::mutex> lock(service->mutex);
            ++service->looking_up;
            service->changed.notify_all();
            service->changed.wait_for(lock, 60s, [&] { return service->answer; });
            ++service->looked_up;
            service->changed.notify_all();
            return std::vector<std::string>{"127.0.0.1"};
        },
        {64, 64, 200ms});
    std::atomic<int> probes_ended{0};
    std::atomic<int> probes_past_look_up{0};
    const auto probe = [&](const std::string& host) -> std::optional<KZ::DetectionStatus> {
        try {
            resolver.resolve(host);
        } catch (...) {
            ++probes_ended;
            throw;
        }
        ++probes_past_look_up;
        ++probes_ended;
        return KZ::OK;
    };
    const auto begun = std::chrono::steady_clock::now();
    {
        const KZ::WaitInterruption::Scope interruption([&service] {
            const std::lock_guard<std::mutex> lock(service->mutex);
            if (service->looking_up == 3) {
                throw KZ::WaitInterrupted();
            }
        });
        EXPECT_THROW(discovery::detectServers(discovery::hostnameHosts("h", 1, 3, 1), probe), KZ::WaitInterrupted);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
    EXPECT_EQ(probes_ended.load(), 3) << "the scan raised while its probes were still under way";
    {
        std::unique_lock<std::mutex> lock(service->mutex);
        EXPECT_EQ(service->looked_up, 0);
        // Answered now, the look-ups end on the resolver's threads; no probe goes on.
        service->answer = true;
        service->changed.notify_all();
        EXPECT_TRUE(service->changed.wait_for(lock, 30s, [&] { return service->looked_up == 3; }));
    }
    EXPECT_EQ(probes_past_look_up.load(), 0);
}

TEST(DiscoveryProbes, ACheckThatParksTheThreadEndsTheProbesFirst)
{
    // At a program's exit the scan's thread parks for good inside its check: before it does, the
    // check ends the thread's own threads, the probes, which must all have ended then.
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    const auto probe = [&](const std::string&) -> std::optional<KZ::DetectionStatus> {
        ++started;
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock<std::mutex> lock(mutex);
        try {
            KZ::WaitInterruption::wait(never, lock, KZ::WaitInterruption::Clock::now() + 60s, [] { return false; });
        } catch (...) {
            ++ended;
            throw;
        }
        ++ended;
        return KZ::OK;
    };
    int ended_when_parked = -1;
    {
        const KZ::WaitInterruption::Scope parking([&] {
            if (started.load() < 10) {
                return;
            }
            KZ::WaitInterruption::ownThreadsEnd();
            ended_when_parked = ended.load();
            throw KZ::WaitInterrupted();  // where the thread would park, the test goes on
        });
        EXPECT_THROW(discovery::detectServers(discovery::hostnameHosts("h", 1, 10, 1), probe), KZ::WaitInterrupted);
    }
    EXPECT_EQ(ended_when_parked, 10);
}

TEST(DiscoveryProbes, HostsNotAskedForWantOfResourcesAreProbedAgainOrTheScanSaysWhy)
{
    const Hosts hosts = discovery::hostnameHosts("h", 1, 20, 1);
    const struct {
        const char* name;
        bool (*runs_short)(const std::string& host, int tries_before);
        bool raises;
    } cases[] = {
        {"every host once", [](const std::string&, int tries) { return tries == 0; }, false},
        {"every other host once",
         [](const std::string& host, int tries) { return tries == 0 && (host.back() - '0') % 2 == 0; }, false},
        {"always", [](const std::string&, int) { return true; }, true},
    };
    for (const auto& c : cases) {
        std::mutex mutex;
        std::map<std::string, int> tries;
        const auto probe = [&](const std::string& host) -> std::optional<KZ::DetectionStatus> {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (c.runs_short(host, tries[host]++)) {
                    throw std::system_error(EMFILE, std::system_category(), "epoll");
                }
            }
            return host == "h7" ? KZ::ProtocolMismatch : KZ::OK;
        };
        try {
            const KZ::DetectionResult result = discovery::detectServers(hosts, probe);
            EXPECT_FALSE(c.raises) << c.name;
            std::map<std::string, KZ::DetectionStatus> found(result.begin(), result.end());
            EXPECT_EQ(found.size(), hosts.size()) << c.name;
            EXPECT_EQ(result.size(), hosts.size()) << c.name << ": each host once";
            for (const std::string& host : hosts) {
                EXPECT_EQ(found[host], host == "h7" ? KZ::ProtocolMismatch : KZ::OK) << c.name << " " << host;
            }
        } catch (const std::system_error& error) {
            EXPECT_TRUE(c.raises) << c.name << ": " << error.what();
            EXPECT_EQ(error.code().value(), EMFILE);
            EXPECT_THAT(error.what(), ::testing::HasSubstr("Server scan: could not probe h"));
            EXPECT_THAT(error.what(), ::testing::HasSubstr("allowed"));
            EXPECT_THAT(error.what(), ::testing::HasSubstr(std::strerror(EMFILE)));
        }
    }
    // A probe's other failures still leave its host out, untried again.
    int calls = 0;
    const auto refused = [&calls](const std::string&) -> std::optional<KZ::DetectionStatus> {
        ++calls;
        throw std::system_error(ECONNREFUSED, std::system_category(), "connect");
    };
    EXPECT_TRUE(discovery::detectServers(Hosts{"a"}, refused).empty());
    EXPECT_EQ(calls, 1);
}

TEST(DiscoveryProbes, ScansOnSeveralThreadsRetryAProbeAloneBeforeSayingTheyCouldNotAsk)
{
    // A stand-in for a process short of descriptors: a probe cannot ask while
    // any other probe of the process runs, however its scan's windows are cut.
    std::atomic<int> running{0};
    const auto probe = [&running](const std::string& host) -> std::optional<KZ::DetectionStatus> {
        const bool crowded = ++running > 1;
        std::this_thread::sleep_for(2ms);  // long enough for the probes of other scans to meet it
        --running;
        if (crowded) {
            throw std::system_error(EMFILE, std::system_category(), "probe of " + host);
        }
        return KZ::OK;
    };
    const Hosts hosts = discovery::hostnameHosts("h", 1, 6, 1);
    constexpr int kScans = 6;
    std::vector<std::string> failures(kScans);
    std::vector<size_t> found(kScans);
    std::vector<std::thread> scans;
    for (int scan = 0; scan < kScans; ++scan) {
        scans.emplace_back([&, scan] {
            try {
                found[scan] = discovery::detectServers(hosts, probe).size();
            } catch (const std::exception& error) {
                failures[scan] = error.what();
            }
        });
    }
    for (std::thread& scan : scans) {
        scan.join();
    }
    for (int scan = 0; scan < kScans; ++scan) {
        EXPECT_EQ(failures[scan], "") << "scan " << scan;
        EXPECT_EQ(found[scan], hosts.size()) << "scan " << scan;
    }
}

TEST(DiscoveryProbes, ABusyNameServiceEndsTheScanWithItsError)
{
    const auto probe = [](const std::string& host) -> std::optional<KZ::DetectionStatus> {
        if (host == "h3") {
            throw KZ::NameServiceBusy("Looking up h3: name service busy: 7 earlier look-ups still waiting for an answer");
        }
        return KZ::OK;
    };
    try {
        const KZ::DetectionResult result = discovery::detectServers(discovery::hostnameHosts("h", 1, 5, 1), probe);
        ADD_FAILURE() << "a scan that could not look h3 up reported " << result.size() << " servers";
    } catch (const KZ::NameServiceBusy& error) {
        EXPECT_STREQ(error.what(), "Looking up h3: name service busy: 7 earlier look-ups still waiting for an answer");
    }
}

TEST(DiscoveryProbes, TheWindowHoldsNoMoreProbesThanTheDescriptorsLeftAllow)
{
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    const auto restore = [&original] { ::setrlimit(RLIMIT_NOFILE, &original); };
    const size_t open = openDescriptorCount();
    struct Case {
        rlim_t allowed;
        size_t most;  // probes at once at most
    };
    // Each probe is given eight descriptors, after 96 kept for the rest of the program.
    const Case cases[] = {{open + 96 + 8 * 5 + 7, 5}, {open + 10, 1}, {open + 96 + 8 * 1000, 255}};
    for (const Case& c : cases) {
        if (c.allowed > original.rlim_max) {
            continue;  // cannot be raised that far here
        }
        rlimit lowered = original;
        lowered.rlim_cur = c.allowed;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        EXPECT_EQ(discovery::probeWindow(), c.most) << c.allowed;
        std::mutex mutex;
        size_t running = 0;
        size_t most_at_once = 0;
        const auto probe = [&](const std::string&) -> std::optional<KZ::DetectionStatus> {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                most_at_once = std::max(most_at_once, ++running);
            }
            std::this_thread::sleep_for(1ms);
            const std::lock_guard<std::mutex> lock(mutex);
            --running;
            return KZ::OK;
        };
        const KZ::DetectionResult result = discovery::detectServers(discovery::hostnameHosts("h", 1, 20, 1), probe);
        restore();
        EXPECT_EQ(result.size(), 20u);
        EXPECT_LE(most_at_once, c.most) << c.allowed;
    }
    restore();
}

TEST(DiscoveryScans, ALiveServerIsOkAndAClosedPortIsAbsent)
{
    kzclient::ZooServer server;
    const std::string port = std::to_string(server.port());
    const KZ::DetectionResult live = KZ::detectSubnetServers("127.0.0.1:" + port, "255.255.255.255");
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].first, "127.0.0.1:" + port);
    EXPECT_EQ(live[0].second, KZ::OK);
    EXPECT_TRUE(
        KZ::detectSubnetServers("127.0.0.1:" + std::to_string(kzclient::closedPort()), "255.255.255.255").empty());

    const KZ::DetectionResult named = KZ::detectHostnameServers("127.0.0.:" + port, 1, 1, 1);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0], (std::pair<std::string, KZ::DetectionStatus>{"127.0.0.1:" + port, KZ::OK}));
}

TEST(DiscoveryScans, APeerThatIsNoServerIsAProtocolMismatch)
{
    kzclient::StandInPeer peer([](asio::ip::tcp::socket& socket, int) {
        kzclient::framedReceive(socket);
        kzclient::framedSend(socket, "not json");
    });
    const KZ::DetectionResult result = KZ::detectSubnetServers(peer.address(), "255.255.255.255");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].second, KZ::ProtocolMismatch);
}

}  // namespace
