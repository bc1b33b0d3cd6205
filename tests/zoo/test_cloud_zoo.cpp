// The cloud zoo's fetch against the stand-in service: first fetch, the
// cached copy, newer versions while a copy is in use, no answer, the
// time-out, a broken cached copy, and the cache names.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "Core/kz_server_zoo_cloud.h"
#include "Utilities/kz_file_lock.h"
#include "Utilities/kz_wait_interruption.h"
#include "tests/support/kz_planted_files.h"
#include "tests/zoo/cloud_test_support.h"

using KZ::ModelZooCloud;
using kzzoo::cloudModel;
using kzzoo::errorText;
using kzzoo::json;
namespace fs = std::filesystem;

namespace {

class CloudFetchTest : public kzzoo::CloudZooTest {};

}  // namespace

TEST(CloudNames, CacheNamesAndSplit)
{
    const struct {
        std::string name;
        std::string address;
        std::string cache_name;
        std::string model_part;
    } cases[] = {
        {"acme/zoo1/net_a", "https://host:8080/api", "host%3A8080%2Fapi.acme.zoo1.net_a", "net_a"},
        {"acme/zoo1/net_a", "host:8080/api", "host%3A8080%2Fapi.acme.zoo1.net_a", "net_a"},
        {"o/z/m", "http://127.0.0.1:9", "127.0.0.1%3A9.o.z.m", "m"},
        {"a.b/c/d", "https://h", "h.a%2Eb.c.d", "d"},
        {"a/b.c/d", "https://h", "h.a.b%2Ec.d", "d"},
        {"a/b/net.v2", "https://h", "h.a.b.net%2Ev2", "net.v2"},
    };
    for (const auto& c : cases) {
        std::string model_part;
        EXPECT_EQ(ModelZooCloud::modelNameEncode(c.name, c.address, ".", &model_part), c.cache_name) << c.name;
        EXPECT_EQ(model_part, c.model_part);
    }
    EXPECT_EQ(ModelZooCloud::modelNameSplit("org/zoo/model"), std::make_tuple("org", "zoo", "model"));
}

TEST_F(CloudFetchTest, FirstFetchDownloadsAndInstallsTheModel)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    auto& service = startService(m_models);
    const auto params = fetch("org/zoo/net");

    const fs::path model_dir = cacheRoot() / cacheName("org/zoo/net");
    EXPECT_TRUE(fs::is_regular_file(model_dir / "net.json"));
    EXPECT_EQ(kzzoo::readFile(model_dir / "net.bin"), "weights of c1");
    EXPECT_TRUE(fs::is_regular_file(cacheRoot() / (cacheName("org/zoo/net") + ".lock")));
    EXPECT_EQ(params->documentGet()["MODEL_PARAMETERS"][0]["ModelPath"], (model_dir / "net.bin").string());
    EXPECT_EQ(params->documentGet()["CloudModelName"], "org/zoo/net");
    EXPECT_FALSE(params->documentGet().contains("CloudToken"));
    EXPECT_EQ(service.count("download"), 1u);
    for (const json& request : service.requests()) {
        EXPECT_TRUE(request["token_ok"]) << request;
        EXPECT_EQ(request["kz_version"], "1.4.0");
        EXPECT_EQ(request["accept"], request["kind"] == "check" ? "application/json" : "application/octet-stream");
    }
    expectNoLeftovers();
}

// The cache is shared by the user's processes: whatever stands at a cached
// model's lock file that is no lock file (a FIFO without a writer, a link, a
// directory) is refused at once, naming the path and what is there.
TEST_F(CloudFetchTest, AnUnusableCacheLockIsRefusedAtOnceNamingThePath)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    startService(m_models);
    fs::create_directories(cacheRoot());
    const fs::path lock = cacheRoot() / (cacheName("org/zoo/net") + ".lock");
    const fs::path target = base() / "users_own_file";
    kzzoo::writeFile(target, "kept");
    for (const kztest::Planted kind : {kztest::Planted::Fifo, kztest::Planted::Link, kztest::Planted::Directory}) {
        ASSERT_TRUE(kztest::plant(kind, lock.string(), target.string()));
        const std::string outcome = kztest::childOutcome([&] { return errorText([&] { fetch("org/zoo/net"); }); });
        EXPECT_NE(outcome.find("Failed to open lock file: " + lock.string() + ": " + kztest::plantedText(kind)),
                  std::string::npos)
            << outcome;
    }
    EXPECT_EQ(kzzoo::readFile(target), "kept");
}

TEST_F(CloudFetchTest, ACurrentCachedCopyIsNotDownloadedAgain)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    auto& service = startService(m_models);
    fetch("org/zoo/net");
    const size_t checks = service.count("check");
    const auto again = fetch("org/zoo/net");
    EXPECT_EQ(service.count("download"), 1u);
    EXPECT_EQ(service.count("check"), checks + 1);
    EXPECT_EQ(service.requests().back()["checksum"], "c1");

    const auto unchecked = fetch("org/zoo/net", true, false);
    EXPECT_EQ(service.count("check"), checks + 1) << "a cached copy allowed without update check asks nothing";
    EXPECT_EQ(unchecked->documentGet()["Checksum"], "c1");
}

TEST_F(CloudFetchTest, ANewerVersionWaitsWhileAnotherProcessUsesTheOldCopy)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    auto& service = startService(m_models);
    fetch("org/zoo/net");
    m_models = {{"org/zoo/net", cloudModel("net", "c2")}};
    configure({});

    {
        const kzzoo::LockHolder other_process(cacheRoot() / (cacheName("org/zoo/net") + ".lock"), false);
        const auto kept = fetch("org/zoo/net");
        EXPECT_EQ(service.count("download"), 2u) << "the new copy was downloaded";
        EXPECT_EQ(kept->documentGet()["Checksum"], "c1") << "but not installed over the copy in use";
        EXPECT_EQ(kzzoo::readFile(cacheRoot() / cacheName("org/zoo/net") / "net.bin"), "weights of c1");
        expectNoLeftovers();
    }
    const auto newer = fetch("org/zoo/net");
    EXPECT_EQ(newer->documentGet()["Checksum"], "c2");
    EXPECT_EQ(kzzoo::readFile(cacheRoot() / cacheName("org/zoo/net") / "net.bin"), "weights of c2");
}

TEST_F(CloudFetchTest, AWaitForACopyAnotherProcessHoldsExclusivelyEndsWhenTheCallersCheckThrows)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    startService(m_models);
    const fs::path lock_file = cacheRoot() / (cacheName("org/zoo/net") + ".lock");
    // A process that stalled while it held the entry exclusively (an install's renames, a clean-up).
    auto other_process = std::make_unique<kzzoo::LockHolder>(lock_file, true);

    // The caller's check (Ctrl-C, from Python) throws at its third run.
    auto outcome = std::async(std::launch::async, [this] {
        int checks = 0;
        const KZ::WaitInterruption::Scope scope([&checks] {
            if (++checks == 3) {
                throw KZ::WaitInterrupted();
            }
        });
        try {
            fetch("org/zoo/net");
            return std::string("returned");
        } catch (const KZ::WaitInterrupted&) {
            return std::string("interrupted");
        } catch (const std::exception& error) {
            return std::string("failed: ") + error.what();
        }
    });
    // A hang guard only: a wait the check cannot end lasts until the holder lets go.
    if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        other_process.reset();
    }
    EXPECT_EQ(outcome.get(), "interrupted");
    other_process.reset();
    KZ::file_shared_mutex evictor(lock_file.string());
    EXPECT_TRUE(evictor.do_lock(true, true)) << "the interrupted fetch holds nothing";
}

TEST_F(CloudFetchTest, AHeldResultKeepsItsCopyAgainstANewerVersion)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    startService(m_models);
    const auto held = fetch("org/zoo/net");
    m_models = {{"org/zoo/net", cloudModel("net", "c2")}};
    configure({});
    EXPECT_EQ(fetch("org/zoo/net")->documentGet()["Checksum"], "c1");
    EXPECT_EQ(held->documentGet()["Checksum"], "c1");
}

TEST_F(CloudFetchTest, NoAnswerUsesTheCachedCopyOnlyWhenAllowed)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    auto& service = startService(m_models);
    const std::string url = service.url();
    fetch("org/zoo/net");
    service.stop();  // nothing listens at the address any more

    const json document = overrides(url);
    const KZ::ModelParamsReadAccess access(document);
    EXPECT_EQ(m_zoo->modelInfoGet("org/zoo/net", access, true, true)->documentGet()["Checksum"], "c1");
    EXPECT_NE(errorText([&] { m_zoo->modelInfoGet("org/zoo/net", access, false, true); })
                  .find("AI server model zoo: No response from cloud server " + url + " when checking model org/zoo/net"),
              std::string::npos);
    EXPECT_NE(errorText([&] { m_zoo->modelInfoGet("org/zoo/other", access, true, true); })
                  .find("AI server model zoo: Error downloading cloud model org/zoo/other from " + url + ": "),
              std::string::npos)
        << "without a cached copy the download itself fails";
    expectNoLeftovers();
}

TEST_F(CloudFetchTest, TheTimeOutSpansRepeatedAttempts)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    startService(m_models);
    m_zoo = std::make_unique<ModelZooCloud>(false, 2.0, 1ULL << 30);
    fetch("org/zoo/net");
    m_models = {{"org/zoo/net", cloudModel("net", "c2")}};
    // Two slow download tries (the first fails with 503) outlast the time-out
    // together; the copy cannot be installed while it is held, so a second
    // attempt starts after the time-out has passed.
    configure({{"delay_s", {{"download", 1.2}}}, {"fail", {{"download", {{"status", 503}, {"times", 1}}}}}});
    const kzzoo::LockHolder other_process(cacheRoot() / (cacheName("org/zoo/net") + ".lock"), false);
    EXPECT_NE(errorText([&] { fetch("org/zoo/net"); }).find("AI server model zoo: timeout getting cloud model: org/zoo/net"),
              std::string::npos);
    expectNoLeftovers();
}

TEST_F(CloudFetchTest, ABrokenCachedCopyIsDownloadedAgain)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    auto& service = startService(m_models);
    fetch("org/zoo/net");
    const fs::path model_dir = cacheRoot() / cacheName("org/zoo/net");

    fs::remove(model_dir / "net.json");
    EXPECT_EQ(fetch("org/zoo/net")->documentGet()["Checksum"], "c1");
    EXPECT_EQ(service.count("download"), 2u);

    kzzoo::writeFile(model_dir / "net.json", "{broken");
    EXPECT_EQ(fetch("org/zoo/net")->documentGet()["Checksum"], "c1");
    EXPECT_EQ(service.count("download"), 3u);
}

TEST_F(CloudFetchTest, AnArchiveWithoutTheModelFolderFailsAndLeavesNothing)
{
    json misnamed = cloudModel("other", "c1");
    m_models = {{"org/zoo/net", misnamed}};
    startService(m_models);
    const std::string error = errorText([&] { fetch("org/zoo/net"); });
    EXPECT_NE(error.find("AI server model zoo: Error loading model 'org/zoo/net': "), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(cacheRoot() / cacheName("org/zoo/net")));
    expectNoLeftovers();
}

TEST_F(CloudFetchTest, ADocumentWithoutServiceAddressNeedsTheDefault)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    auto& service = startService(m_models);
    const json token_only = {{"CloudToken", kToken}};
    EXPECT_NE(errorText([&] { m_zoo->modelInfoGet("org/zoo/net", KZ::ModelParamsReadAccess(token_only), true, true); })
                  .find("no cloud service address for cloud model org/zoo/net"),
              std::string::npos);
    EXPECT_TRUE(service.requests().empty());

    const kztest::ScopedEnv configured("KZ_CLOUD_ZOO_URL", service.url());
    EXPECT_EQ(m_zoo->modelInfoGet("org/zoo/net", KZ::ModelParamsReadAccess(token_only), true, true)
                  ->documentGet()["Checksum"],
              "c1");
}

TEST_F(CloudFetchTest, ClearingTheCacheRemovesEverything)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    startService(m_models);
    fetch("org/zoo/net");
    m_zoo->clearCache();
    EXPECT_TRUE(fs::is_directory(cacheRoot()));
    EXPECT_TRUE(fs::is_empty(cacheRoot()));
    {
        ModelZooCloud clearing(true, 10.0, 1ULL << 30);
        kzzoo::writeFile(cacheRoot() / "x" / "y", "z");
    }
    EXPECT_TRUE(fs::is_empty(cacheRoot())) << "a zoo that clears on destruction leaves an empty cache";
}

TEST_F(CloudFetchTest, ThreadsFetchingTheSameModelAtOnceAllGetIt)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    startService(m_models);
    constexpr int threads = 4;
    std::vector<std::string> outcomes(threads);
    std::vector<std::thread> fetchers;
    for (int i = 0; i < threads; ++i) {
        fetchers.emplace_back([&, i] {
            try {
                outcomes[i] = fetch("org/zoo/net")->documentGet()["Checksum"];
            } catch (const std::exception& error) {
                outcomes[i] = error.what();
            }
        });
    }
    for (auto& fetcher : fetchers) {
        fetcher.join();
    }
    for (const std::string& outcome : outcomes) {
        EXPECT_EQ(outcome, "c1");
    }
    EXPECT_EQ(kzzoo::readFile(cacheRoot() / cacheName("org/zoo/net") / "net.bin"), "weights of c1");
    expectNoLeftovers();
}
