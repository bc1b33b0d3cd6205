// The cloud session against the stand-in: retries, the service's error
// texts, missing Content-Length, downloads cut short, and the headers sent.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <netinet/in.h>

#include "Core/kz_cloud_session.h"
#include "tests/zoo/cloud_test_support.h"

using kzzoo::cloudModel;
using kzzoo::errorText;
using kzzoo::json;
namespace fs = std::filesystem;

namespace {

class CloudSessionTest : public kzzoo::CloudZooTest {
protected:
    CloudSession session(const std::string& token = kToken) { return CloudSession(token, m_service->url(), 4000); }
    std::string archivePath() const { return (tmp() / "a.zip").string(); }
};

// An address on the local host where nothing listens.
std::string deadAddress()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace

TEST_F(CloudSessionTest, ChecksAnswerFromTheChecksumAndEncodeIt)
{
    m_models = {{"org/zoo/net", cloudModel("net", "a b&c=d/%")}};
    startService(m_models);
    auto client = session();
    EXPECT_EQ(client.modelCheck("org/zoo/net", "a b&c=d/%"), CloudSession::UpToDate);
    EXPECT_EQ(client.modelCheck("org/zoo/net", "old"), CloudSession::Outdated);
    const json first = m_service->requests().front();
    EXPECT_EQ(first["checksum"], "a b&c=d/%") << "the value arrives whole";
    EXPECT_EQ(first["raw_query"], "checksum=a%20b%26c%3Dd%2F%25");
    EXPECT_EQ(first["path"], "/zoo/v1/public/models/org/zoo/net/check");
}

TEST_F(CloudSessionTest, AClientErrorWithDetailFailsAtOnce)
{
    startService(json::object(), {{"fail", {{"check", {{"status", 404}, {"detail", "no such model"}, {"times", 9}}}}}});
    auto client = session();
    EXPECT_NE(errorText([&] { client.modelCheck("org/zoo/net", "c"); })
                  .find("AI server model zoo: Error querying checksum of cloud model org/zoo/net from " +
                        m_service->url() + ": no such model (status 404)"),
              std::string::npos);
    EXPECT_EQ(m_service->count("check"), 1u);
}

TEST_F(CloudSessionTest, ServerFailuresAreTriedFiveTimes)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c")}};
    startService(m_models, {{"fail", {{"check", {{"status", 503}, {"times", 5}}},
                                      {"download", {{"status", 503}, {"times", 5}}}}}});
    auto client = session();
    EXPECT_EQ(client.modelCheck("org/zoo/net", "c"), CloudSession::NoResponse);
    EXPECT_EQ(m_service->count("check"), 5u);
    EXPECT_NE(errorText([&] { client.modelDownload("org/zoo/net", archivePath()); })
                  .find("Error downloading cloud model org/zoo/net from " + m_service->url() +
                        ": HTTP/1.0 503 Service Unavailable (status 503)"),
              std::string::npos);
    EXPECT_EQ(m_service->count("download"), 5u);

    // Four failures and then an answer: the fifth try succeeds.
    configure({{"fail", {{"check", {{"status", 500}, {"times", 4}}}}}});
    EXPECT_EQ(client.modelCheck("org/zoo/net", "c"), CloudSession::UpToDate);
}

TEST_F(CloudSessionTest, NoListenerGivesNoResponseOrADownloadError)
{
    const std::string address = deadAddress();
    CloudSession client(kToken, address, 2000);
    EXPECT_EQ(client.modelCheck("org/zoo/net", "c"), CloudSession::NoResponse);
    EXPECT_NE(errorText([&] { client.modelDownload("org/zoo/net", (tmp() / "a.zip").string()); })
                  .find("AI server model zoo: Error downloading cloud model org/zoo/net from " + address + ": "),
              std::string::npos);
}

TEST_F(CloudSessionTest, IllFormedCheckAnswersFail)
{
    startService({{"org/zoo/net", cloudModel("net", "c")}}, {{"check_body", {{"state", true}}}});
    auto client = session();
    EXPECT_NE(errorText([&] { client.modelCheck("org/zoo/net", "c"); })
                  .find("AI server model zoo: Ill-formed response when querying checksum of cloud model org/zoo/net from "),
              std::string::npos);
}

TEST_F(CloudSessionTest, ADownloadNeedsAMatchingContentLength)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c")}};
    startService(m_models, {{"no_content_length", true}});
    auto client = session();
    EXPECT_NE(errorText([&] { client.modelDownload("org/zoo/net", archivePath()); })
                  .find("AI server model zoo: `Content-Length` field is missing in the header response from " +
                        m_service->url()),
              std::string::npos);

    configure({{"cut_short", true}});
    EXPECT_NE(errorText([&] { client.modelDownload("org/zoo/net", archivePath()); })
                  .find("Error downloading cloud model org/zoo/net"),
              std::string::npos);
    EXPECT_EQ(m_service->count("download"), 1u + 5u) << "a reply cut short is tried again";

    configure({});
    client.modelDownload("org/zoo/net", archivePath());
    EXPECT_GT(fs::file_size(archivePath()), 0u);
}

TEST_F(CloudSessionTest, TheTokenHeaderIsSentEvenWhenEmpty)
{
    m_models = {{"org/zoo/net", cloudModel("net", "c")}};
    startService(m_models);
    m_service->setConfig({{"token", ""}, {"models", m_models}});
    CloudSession client("", m_service->url(), 4000);
    EXPECT_EQ(client.modelCheck("org/zoo/net", "c"), CloudSession::UpToDate);
    const json request = m_service->requests().back();
    EXPECT_TRUE(request["token_present"]);
    EXPECT_TRUE(request["token_ok"]);
}

TEST_F(CloudSessionTest, AWrongTokenIsReportedWithTheServiceDetail)
{
    startService({{"org/zoo/net", cloudModel("net", "c")}});
    CloudSession client("wrong", m_service->url(), 4000);
    EXPECT_NE(errorText([&] { client.modelCheck("org/zoo/net", "c"); }).find(": invalid token (status 401)"),
              std::string::npos);
}
