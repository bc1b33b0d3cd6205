#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Core/kz_server_status_reporter.h"
#include "Core/kz_server_zoo.h"
#include "tests/support/kz_test_support.h"

namespace {

size_t threadCount()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

TEST(ModelZoo, ModelTypeFromTheNumberOfSlashes)
{
    const struct {
        const char* name;
        int type;
    } cases[] = {
        {"yolov8n", 0}, {"org/zoo/yolov8n", 1}, {"", -1}, {"zoo/model", -1}, {"a/b/c/d", -1}, {"//", 1}, {"/", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KZ::ModelZooBase::modelTypeDeduce(c.name), c.type) << "'" << c.name << "'";
    }
}

TEST(ModelZoo, KeeperIsBuiltEmptyAndDestroyed)
{
    const size_t before = threadCount();
    auto keeper = std::make_unique<KZ::ModelZooKeeper>();
    EXPECT_EQ(threadCount(), before);
    keeper.reset();
}

TEST(StatusReporter, BuildingItStartsNoThreadWhateverTheSettings)
{
    using Setting = std::optional<std::string>;
    const struct {
        Setting url;
        Setting interval;
    } cases[] = {
        {std::nullopt, std::nullopt},        {std::string(""), std::string("")},
        {std::string("http://127.0.0.1:9/ping"), std::nullopt},
        {std::string("http://127.0.0.1:9/ping"), std::string("0.5")},
        {std::string("http://127.0.0.1:9/ping"), std::string("abc")},
        {std::string("http://127.0.0.1:9/ping"), std::string("-1")},
        {std::nullopt, std::string("10")},
    };
    for (const auto& c : cases) {
        kztest::ScopedEnv url("KZ_SERVER_PING_URL", c.url);
        kztest::ScopedEnv interval("KZ_SERVER_PING_INTERVAL", c.interval);
        const size_t before = threadCount();
        {
            KZ::CoreServerStatusReporter reporter;
            // No server has announced itself, so nothing pings yet.
            EXPECT_EQ(threadCount(), before);
            reporter.stop();  // nothing to stop: returns at once
        }
        EXPECT_EQ(threadCount(), before);
    }
}

}  // namespace
