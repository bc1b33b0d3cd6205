// The status reporter against a stand-in monitoring endpoint on 127.0.0.1
// (tests/server/ping_standin.py) that records every POST and answers as its
// configuration says.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_server_status_reporter.h"
#include "Core/kz_trace_manage.h"
#include "tests/support/kz_test_support.h"
#include "tests/zoo/zoo_test_support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Reporter = KZ::CoreServerStatusReporter;

class PingStandIn {
public:
    explicit PingStandIn(const fs::path& directory, const json& config) : m_dir(directory)
    {
        fs::create_directories(m_dir);
        kzzoo::writeFile(m_dir / "config.json", config.dump());
        m_process = std::make_unique<kzzoo::HelperProcess>(
            std::vector<std::string>{"/usr/bin/python3", KZ_PING_STANDIN, m_dir.string()});
        const std::string port = m_process->readLine();
        if (port.empty()) {
            throw std::runtime_error("the ping stand-in did not start");
        }
        m_url = "http://127.0.0.1:" + port + "/ping";
    }

    const std::string& url() const { return m_url; }

    std::vector<json> posts() const
    {
        std::vector<json> list;
        std::ifstream in(m_dir / "posts.jsonl");
        for (std::string line; std::getline(in, line);) {
            list.push_back(json::parse(line));
        }
        return list;
    }

    // Waits (at most 20 s) until count posts arrived.
    bool awaitPosts(size_t count) const
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (posts().size() < count && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return posts().size() >= count;
    }

private:
    fs::path m_dir;
    std::string m_url;
    std::unique_ptr<kzzoo::HelperProcess> m_process;
};

class StatusReporter : public ::testing::Test {
protected:
    StatusReporter()
    {
        std::string pattern = (fs::temp_directory_path() / "kz_ping_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_base = pattern;
    }
    ~StatusReporter() override
    {
        std::error_code ignored;
        fs::remove_all(m_base, ignored);
    }
    fs::path base() const { return m_base; }

private:
    fs::path m_base;
};

std::string traceText()
{
    return KZ::traceManageRequest(json{{"trace_read", json::object()}}).at("trace_read").get<std::string>();
}

TEST_F(StatusReporter, AnnouncedAddressesFollowTheirHostText)
{
    kztest::ScopedEnv url("KZ_SERVER_PING_URL", std::nullopt);
    Reporter reporter;
    reporter.setup_host("node1", "asio://", "8778");
    reporter.setup_host("node1:9000", "asio://", "8778");
    reporter.setup_host("http://node1", "asio://", "8778");
    reporter.setup_host("node1", "asio://", "8778");
    reporter.setup_host("", "asio://", "8778");
    reporter.setup_host("node2", "", "");
    EXPECT_EQ(reporter.hosts(),
              (std::vector<std::string>{"asio://node1:8778", "asio://node1:9000", "http://node1", "node2"}));
}

TEST_F(StatusReporter, TheFirstPingGoesOutAtOnceWithTheRecord)
{
    PingStandIn endpoint(base() / "endpoint", {{"status", 200}});
    kztest::ScopedEnv url("KZ_SERVER_PING_URL", endpoint.url());
    kztest::ScopedEnv interval("KZ_SERVER_PING_INTERVAL", std::string("3600"));
    {
        Reporter reporter([] { return json{{"device", "stand-in"}}; });
        EXPECT_TRUE(endpoint.posts().empty()) << "pinged before any server was announced";
        reporter.setup_host("edge7", "asio://", "8778");
        ASSERT_TRUE(endpoint.awaitPosts(1));
    }
    const std::vector<json> posts = endpoint.posts();
    ASSERT_EQ(posts.size(), 1u);
    const json& record = posts[0].at("body");
    EXPECT_EQ(posts[0].at("_content_type"), "application/json");
    EXPECT_EQ(record.at("hostname"), json::array({"asio://edge7:8778"}));
    EXPECT_EQ(record.at("sysinfo"), (json{{"device", "stand-in"}}));
    EXPECT_EQ(record.at("ping_interval"), 3600.0);
    EXPECT_EQ(record.at("do_not_disturb"), false);
    EXPECT_TRUE(std::regex_match(record.at("start_time").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << record;
}

TEST_F(StatusReporter, IntervalsThatAreNoPeriodSwitchPingingOff)
{
    PingStandIn endpoint(base() / "endpoint", {{"status", 200}});
    kztest::ScopedEnv url("KZ_SERVER_PING_URL", endpoint.url());
    for (const char* text : {"0", "-1", "abc", "nan", "inf", "-inf"}) {
        kztest::ScopedEnv interval("KZ_SERVER_PING_INTERVAL", std::string(text));
        {
            Reporter reporter;
            reporter.setup_host("edge7", "asio://", "1");
        }  // a worker would have pinged at once, and is joined here
        EXPECT_TRUE(endpoint.posts().empty()) << text;
    }
}

TEST_F(StatusReporter, AnEndpointAnswering204IsTracedAsAFailure)
{
    PingStandIn endpoint(base() / "endpoint", {{"status", 204}});
    kztest::ScopedEnv url("KZ_SERVER_PING_URL", endpoint.url());
    {
        Reporter reporter;
        reporter.setup_host("edge7", "asio://", "1");
        ASSERT_TRUE(endpoint.awaitPosts(1));
    }
    const std::string trace = traceText();
    EXPECT_NE(trace.find("Fail to ping URL"), std::string::npos) << trace;
    EXPECT_NE(trace.find(endpoint.url() + "; server response = "), std::string::npos) << trace;
}

TEST_F(StatusReporter, AnUnreachableEndpointIsTracedAndThePingingGoesOn)
{
    kztest::ScopedEnv url("KZ_SERVER_PING_URL", std::string("http://127.0.0.1:1/ping"));
    kztest::ScopedEnv interval("KZ_SERVER_PING_INTERVAL", std::string("0.01"));
    {
        Reporter reporter;
        reporter.setup_host("edge7", "asio://", "1");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (traceText().find("client error") == std::string::npos && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_NE(traceText().find("http://127.0.0.1:1/ping; client error = "), std::string::npos);
}

TEST_F(StatusReporter, DestroyingDuringAStalledPostReturnsAfterItsTimeOut)
{
    PingStandIn endpoint(base() / "endpoint", {{"status", 200}, {"stall_s", 30}});
    kztest::ScopedEnv url("KZ_SERVER_PING_URL", endpoint.url());
    auto reporter = std::make_unique<Reporter>();
    reporter->setup_host("edge7", "asio://", "1");
    ASSERT_TRUE(endpoint.awaitPosts(1));
    const auto began = std::chrono::steady_clock::now();
    reporter.reset();
    // The POST's own time-out (5 s) ends it, well before the stall would.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(25));
}

TEST(StatusReporterCountdown, RemindersRunFalseThenPeriodTimesTrue)
{
    const struct {
        int32_t period;
        std::vector<bool> flags;
    } cases[] = {
        {0, {false, false, false}},
        {1, {false, true, false, true}},
        {3, {false, true, true, true, false, true}},
    };
    for (const auto& c : cases) {
        int32_t countdown = 0;
        std::vector<bool> flags;
        for (size_t i = 0; i < c.flags.size(); ++i) {
            flags.push_back(Reporter::doNotDisturbNext(countdown, c.period));
        }
        EXPECT_EQ(flags, c.flags) << "period " << c.period;
    }
}

TEST(StatusReporterCountdown, PeriodAndWaitSaturate)
{
    constexpr int32_t largest = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(Reporter::reminderPeriod(30.0), 120);
    EXPECT_EQ(Reporter::reminderPeriod(0.5), 7200);
    EXPECT_EQ(Reporter::reminderPeriod(3601.0), 0);
    EXPECT_EQ(Reporter::reminderPeriod(1e-300), largest);
    int32_t countdown = largest;
    EXPECT_TRUE(Reporter::doNotDisturbNext(countdown, largest));
    EXPECT_EQ(countdown, largest - 1);

    EXPECT_EQ(Reporter::waitOf(0.5), std::chrono::nanoseconds(500000000));
    EXPECT_EQ(Reporter::waitOf(1e-10), std::chrono::nanoseconds(1));  // rounded up
    const auto huge = Reporter::waitOf(1e300);
    EXPECT_GT(huge, std::chrono::hours(24 * 365 * 50));
    // The wait must still be addable to the clock's now.
    EXPECT_GT(std::chrono::steady_clock::now() + huge, std::chrono::steady_clock::now());
}

}  // namespace
