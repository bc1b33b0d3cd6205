// What the cloud zoo refuses: archives whose entries would leave the unpack
// directory or are corrupt, downloads cut short or timed out, unsafe model
// names and service addresses (before any request); and the access token,
// which appears in no trace, log, error text or file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Core/kz_cloud_session.h"
#include "Core/kz_trace_manage.h"
#include "Utilities/kz_file_logger.h"
#include "Utilities/kz_trace.h"
#include "tests/zoo/cloud_test_support.h"

using KZ::ModelZooCloud;
using kzzoo::cloudModel;
using kzzoo::errorText;
using kzzoo::json;
namespace fs = std::filesystem;

namespace {

class CloudUnsafeTest : public kzzoo::CloudZooTest {
protected:
    // A good copy (c1) is installed first; then the service offers a newer
    // version (c2) whose download must fail and leave the good copy in place.
    void installGoodCopyThenOffer(const json& bad_model, json extra = json::object())
    {
        m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
        startService(m_models);
        fetch("org/zoo/net");
        m_models = {{"org/zoo/net", bad_model}};
        configure(std::move(extra));
    }

    void expectGoodCopyKept()
    {
        const fs::path model_dir = cacheRoot() / cacheName("org/zoo/net");
        EXPECT_EQ(kzzoo::readFile(model_dir / "net.bin"), "weights of c1");
        EXPECT_EQ(json::parse(kzzoo::readFile(model_dir / "net.json"))["Checksum"], "c1");
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(model_dir)) {
            entries.push_back(entry.path().filename().string());
        }
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, (std::vector<std::string>{"net.bin", "net.json"})) << "nothing was added to the copy";
        expectNoLeftovers();
    }
};

json withEntry(const json& entry)
{
    json model = cloudModel("net", "c2");
    model["entries"] = json::array({entry});
    return model;
}

}  // namespace

TEST_F(CloudUnsafeTest, ArchivesWithEscapingOrSpecialEntriesAreRefused)
{
    const json cases[] = {
        withEntry({{"name", "/tmp_escape_x"}, {"data", "x"}}),
        withEntry({{"name", "../escape_x"}, {"data", "x"}}),
        withEntry({{"name", "net/../../escape_x"}, {"data", "x"}}),
        withEntry({{"name", "net/./escape_x"}, {"data", "x"}}),
        withEntry({{"name", "net//escape_x"}, {"data", "x"}}),
        withEntry({{"name", "net/escape_x"}, {"symlink", "/etc/passwd"}}),
        withEntry({{"name", "escape_x"}, {"symlink", ".."}}),
    };
    installGoodCopyThenOffer(cloudModel("net", "c1"));
    for (const json& model : cases) {
        m_models = {{"org/zoo/net", model}};
        configure({});
        const std::string error = errorText([&] { fetch("org/zoo/net"); });
        EXPECT_NE(error.find("Error extracting files from .zip archive '"), std::string::npos) << error;
        EXPECT_TRUE(kzzoo::filesNamed(home(), "escape_x").empty()) << model["entries"];
        EXPECT_TRUE(kzzoo::filesNamed(tmp(), "escape_x").empty()) << model["entries"];
        EXPECT_FALSE(fs::exists("/tmp_escape_x"));
        expectGoodCopyKept();
    }
}

TEST_F(CloudUnsafeTest, CorruptArchivesAreRefused)
{
    json not_a_zip = cloudModel("net", "c2");
    not_a_zip["archive_text"] = "this is not a zip archive";
    json damaged = cloudModel("net", "c2");
    damaged["corrupt"] = true;
    installGoodCopyThenOffer(not_a_zip);
    EXPECT_NE(errorText([&] { fetch("org/zoo/net"); }).find("Error opening .zip archive '"), std::string::npos);
    expectGoodCopyKept();

    m_models = {{"org/zoo/net", damaged}};
    configure({});
    const std::string error = errorText([&] { fetch("org/zoo/net"); });
    EXPECT_NE(error.find("Error extracting files from .zip archive '"), std::string::npos) << error;
    EXPECT_NE(error.find("is corrupt"), std::string::npos) << error;
    expectGoodCopyKept();
}

TEST_F(CloudUnsafeTest, DownloadsCutShortOrTimedOutAreRefused)
{
    installGoodCopyThenOffer(cloudModel("net", "c2"), {{"cut_short", true}});
    EXPECT_NE(errorText([&] { fetch("org/zoo/net"); }).find("Error downloading cloud model org/zoo/net"),
              std::string::npos);
    expectGoodCopyKept();

    m_zoo = std::make_unique<ModelZooCloud>(false, 0.5, 1ULL << 30);
    configure({{"delay_s", {{"download", 1.5}}}});
    EXPECT_NE(errorText([&] { fetch("org/zoo/net"); }).find("Error downloading cloud model org/zoo/net"),
              std::string::npos);
    expectGoodCopyKept();
}

// The cache's limit bounds the download and what it unpacks to; a refusal
// leaves nothing behind and is not retried.
TEST_F(CloudUnsafeTest, ArchivesAndDownloadsBeyondTheCacheLimitAreRefused)
{
    constexpr uint64_t kLimit = 256 * 1024;
    const std::string unpack_error = "Error extracting files from .zip archive '";
    const std::string declared_error = "declare more than the " + std::to_string(kLimit) + " bytes allowed";
    const std::string download_error =
        "the archive of cloud model org/zoo/net is larger than the " + std::to_string(kLimit) + " bytes";
    const struct {
        const char* what;
        json entry;
        json extra;
        std::vector<std::string> error_parts;
    } cases[] = {
        {"entries declare small sizes but inflate large",
         {{"name", "net/zeros"}, {"zeros", 8 << 20}, {"declared", 1000}}, json::object(), {unpack_error}},
        {"an entry declares its true size, above the limit",
         {{"name", "net/zeros"}, {"zeros", 4 << 20}}, json::object(), {unpack_error, declared_error}},
        {"an entry declares a huge size", {{"name", "net/zeros"}, {"zeros", 1000}, {"declared", 4000000000LL}},
         json::object(), {unpack_error, declared_error}},
        {"a download announced larger than the limit", {{"name", "net/noise"}, {"random", 320 * 1024}},
         json::object(), {download_error}},
        {"a download without a length, larger than the limit", {{"name", "net/noise"}, {"random", 320 * 1024}},
         {{"no_content_length", true}}, {download_error}},
    };
    installGoodCopyThenOffer(cloudModel("net", "c1"));
    m_zoo = std::make_unique<ModelZooCloud>(false, 10.0, kLimit);
    ASSERT_EQ(m_zoo->cacheLimit(), kLimit);
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        m_models = {{"org/zoo/net", withEntry(entry.entry)}};
        configure(entry.extra);
        const size_t downloads_before = m_service->count("download");
        const std::string error = errorText([&] { fetch("org/zoo/net"); });
        for (const std::string& part : entry.error_parts) {
            EXPECT_NE(error.find(part), std::string::npos) << error;
        }
        EXPECT_EQ(m_service->count("download") - downloads_before, 1u) << "a refusal is not retried";
        EXPECT_TRUE(kzzoo::filesNamed(home(), "zeros").empty());
        EXPECT_TRUE(kzzoo::filesNamed(home(), "noise").empty());
        expectGoodCopyKept();
    }
}

TEST_F(CloudUnsafeTest, UnsafeNamesAreRefusedBeforeAnyRequest)
{
    auto& service = startService(json::object());
    const std::string names[] = {"/zoo/m",  "org//m",    "org/zoo/",       "./zoo/m",      "org/../m",
                                 "org/zoo/..", "org/zoo/m?x", "org/zoo/m%2F", "org/zo o/m", "org/zoo/m\n",
                                 "//"};
    for (const std::string& name : names) {
        EXPECT_NE(errorText([&] { fetch(name); }).find("AI server model zoo: Invalid cloud model name: " + name),
                  std::string::npos)
            << name;
    }
    EXPECT_NE(errorText([&] { fetch("org/zoo"); }).find("AI server model zoo: Invalid cloud model name: org/zoo"),
              std::string::npos);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(fs::is_empty(cacheRoot())) << "not even a lock file";
}

TEST_F(CloudUnsafeTest, OnlyHttpsOrLoopbackHttpAddressesAreUsed)
{
    const struct {
        std::string address;
        std::string message;
    } refused[] = {
        {"http://example.com", "must use https (plain http is allowed only to the local host)"},
        {"http://10.1.2.3:8080/zoo", "must use https"},
        {"http://127.0.0.1.example.com", "must use https"},
        {"ftp://127.0.0.1/", "must use https"},
        {"127.0.0.1:8080", "cloud service address '127.0.0.1:8080'"},
        {"https://user:pw-secret@127.0.0.1/", "must not carry user credentials"},
        {"https://127.0.0.1/?q=1", "must not carry a query or fragment"},
        {"not a url at all", "is not a valid http(s) URL"},
    };
    for (const auto& c : refused) {
        const json document = {{"CloudURL", c.address}, {"CloudToken", kToken}};
        const std::string error =
            errorText([&] { m_zoo->modelInfoGet("org/zoo/net", KZ::ModelParamsReadAccess(document), true, true); });
        EXPECT_NE(error.find(c.message), std::string::npos) << c.address << ": " << error;
        EXPECT_EQ(error.find("pw-secret"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(cacheRoot()));
    for (const std::string loopback : {"http://localhost:1", "http://127.0.0.9:1", "http://[::1]:1"}) {
        EXPECT_NO_THROW(CloudSession("", loopback, 1000)) << loopback;
    }
}

TEST_F(CloudUnsafeTest, HttpsCertificatesAreVerified)
{
    const std::string cert = (base() / "cert.pem").string();
    const std::string key = (base() / "key.pem").string();
    ASSERT_EQ(kzzoo::runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                 "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert}),
              0);
    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    m_service = std::make_unique<kzzoo::CloudStandIn>(
        standInDir(), json{{"models", m_models}, {"token", kToken}}, std::vector<std::string>{cert, key});
    ASSERT_EQ(m_service->url().rfind("https://", 0), 0u);
    const std::string error = errorText([&] { fetch("org/zoo/net"); });
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    EXPECT_TRUE(m_service->requests().empty()) << "nothing was sent to an unverified peer";
    expectNoLeftovers();
}

TEST_F(CloudUnsafeTest, TokensWithLineBreaksAreRefusedWithoutEchoingThem)
{
    const std::string error = errorText([] { CloudSession("abc\r\nx-injected: 1", "https://127.0.0.1", 1000); });
    EXPECT_NE(error.find("the cloud access token holds a line break or another control character"), std::string::npos);
    EXPECT_EQ(error.find("injected"), std::string::npos);
}

TEST_F(CloudUnsafeTest, TheTokenIsInNoTraceLogErrorOrFile)
{
    std::vector<std::pair<std::string, unsigned>> all_full;
    json levels = json::object();
    for (const auto& group : KZTrace::effectiveFacility()->groups().groups()) {
        levels[group.name] = 3;
    }
    KZ::traceManageRequest({{"config_set", levels}});

    m_models = {{"org/zoo/net", cloudModel("net", "c1")}};
    startService(m_models);
    std::vector<std::string> errors;
    fetch("org/zoo/net");
    fetch("org/zoo/net");
    errors.push_back(errorText([&] { fetch("org/zoo/missing"); }));
    configure({{"token", "another"}});
    errors.push_back(errorText([&] { fetch("org/zoo/net"); }));
    configure({{"cut_short", true}});
    errors.push_back(errorText([&] { fetch("org/zoo/other"); }));
    m_models["org/zoo/bad"] = withEntry({{"name", "../escape_x"}, {"data", "x"}});
    configure({});
    errors.push_back(errorText([&] { fetch("org/zoo/bad"); }));

    for (const std::string& error : errors) {
        EXPECT_NE(error, "no error");
        EXPECT_EQ(error.find(kToken), std::string::npos) << error;
    }
    const std::string traces = KZ::traceManageRequest({{"trace_read", json::object()}}).at("trace_read");
    EXPECT_NE(traces.find("CoreModelZoo::ModelZooCloud::modelInfoGet"), std::string::npos) << "traced at Full";
    EXPECT_EQ(traces.find(kToken), std::string::npos);
    EXPECT_EQ(kzzoo::readFile(KZ::FileLogger::get_FileLogger().filePath()).find(kToken), std::string::npos);
    EXPECT_EQ(kzzoo::filesHolding(home(), kToken), std::vector<std::string>());
    EXPECT_EQ(kzzoo::filesHolding(tmp(), kToken), std::vector<std::string>());
    KZ::traceManageRequest({{"config_set", json::object()}});
}
