// Server discovery: host sets of the two scans, probe windows with a
// stand-in probe (nothing is sent), and real scans of 127.0.0.1 only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kz_wait_interruption.h"
#include "client/kz_server_discovery.h"
#include "tests/client/client_test_support.h"

namespace {

using kzclient::expectKZException;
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
    // The first window's probes end on their own at their next slice; the second window never started.
    const auto all_ended = std::chrono::steady_clock::now() + 30s;
    while (ended.load() < 255 && std::chrono::steady_clock::now() < all_ended) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ended.load(), 255);
    EXPECT_EQ(started.load(), 255);
}

TEST(DiscoveryProbes, AProbeThatCannotSeeTheAbandonDoesNotHoldTheScan)
{
    // Probes stuck where no check runs (a name look-up): they go on only when the test lets them,
    // or after 20 s. The scan is interrupted once all have started and must raise without them.
    struct Probes {
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;
        int ended = 0;
        bool released = false;
    };
    const auto probes = std::make_shared<Probes>();
    const auto probe = [probes](const std::string&) -> std::optional<KZ::DetectionStatus> {
        std::unique_lock<std::mutex> lock(probes->mutex);
        ++probes->started;
        probes->changed.notify_all();
        probes->changed.wait_for(lock, 20s, [&] { return probes->released; });
        ++probes->ended;
        probes->changed.notify_all();
        return KZ::OK;
    };
    const auto begun = std::chrono::steady_clock::now();
    {
        const KZ::WaitInterruption::Scope interruption([&probes] {
            const std::lock_guard<std::mutex> lock(probes->mutex);
            if (probes->started == 3) {
                throw KZ::WaitInterrupted();
            }
        });
        EXPECT_THROW(discovery::detectServers(discovery::hostnameHosts("h", 1, 3, 1), probe), KZ::WaitInterrupted);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    std::unique_lock<std::mutex> lock(probes->mutex);
    EXPECT_EQ(probes->ended, 0) << "the scan raised while its probes were still under way";
    // Let go, they end by themselves, long after the scan, on what they share with it.
    probes->released = true;
    probes->changed.notify_all();
    EXPECT_TRUE(probes->changed.wait_for(lock, 30s, [&] { return probes->ended == 3; }));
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
