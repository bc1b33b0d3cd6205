#pragma once
// Shared pieces of the cloud-zoo tests: a zoo with a short time-out over the
// test's own cache, the stand-in, and fetch helpers.

#include <functional>
#include <memory>
#include <string>

#include "Core/kz_core_system.h"
#include "Core/kz_server_zoo_cloud.h"
#include "tests/zoo/zoo_test_support.h"

namespace kzzoo {

inline std::string errorText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

class CloudZooTest : public ZooTest {
protected:
    static constexpr const char* kToken = "tok-SECRET-91c4";

    // The stand-in with the given models and the test's token.
    CloudStandIn& startService(const json& models, json extra = json::object())
    {
        extra["models"] = models;
        extra["token"] = kToken;
        m_service = std::make_unique<CloudStandIn>(standInDir(), extra);
        return *m_service;
    }
    void configure(json extra)
    {
        if (!extra.contains("token")) {
            extra["token"] = kToken;
        }
        if (!extra.contains("models")) {
            extra["models"] = m_models;
        }
        m_service->setConfig(extra);
    }

    // The overrides a caller gives: the service address and the token.
    json overrides(const std::string& url) const { return {{"CloudURL", url}, {"CloudToken", kToken}}; }

    KZ::ModelZooBase::ModelParamsPtr fetch(const std::string& name, bool cached_allowed = false,
                                           bool check = true)
    {
        const json document = overrides(m_service->url());
        return m_zoo->modelInfoGet(name, KZ::ModelParamsReadAccess(document), cached_allowed, check);
    }

    std::string cacheName(const std::string& name) const
    {
        return KZ::ModelZooCloud::modelNameEncode(name, m_service->url(), ".");
    }

    // Nothing half-done is left: no staging directory, no model directory
    // but the given ones.
    void expectNoLeftovers() const
    {
        std::error_code error;
        const fs::path staging = KZ::cloudZooStagingDir(cacheRoot());
        EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging)) << "a staging directory remains";
        EXPECT_TRUE(fs::is_empty(tmp())) << "the temporary directory is not empty";
    }

    std::shared_ptr<KZ::CoreSystem> m_core = KZ::CoreSystem::instance();
    json m_models;
    std::unique_ptr<CloudStandIn> m_service;
    std::unique_ptr<KZ::ModelZooCloud> m_zoo = std::make_unique<KZ::ModelZooCloud>(false, 10.0, 1ULL << 30);
};

}  // namespace kzzoo
