#include "Core/kz_server_settings.h"
#include "tests/support/kz_test_support.h"

#include <ostream>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {


struct SettingCase {
    const char* variable;
    std::optional<std::string> text;
    uint64_t expected;  // bytes, connections or milliseconds
};

// Test names show the case, not the bytes (and addresses) of the struct.
void PrintTo(const SettingCase& value, std::ostream* os)
{
    *os << value.variable << (value.text ? "=\"" + *value.text + "\"" : std::string(" unset"));
}

uint64_t settingRead(const std::string& variable)
{
    if (variable == "KZ_SERVER_MAX_MESSAGE_BYTES") {
        return KZ::ServerSettings::maxMessageBytes();
    }
    if (variable == "KZ_SERVER_MAX_CONNECTIONS") {
        return KZ::ServerSettings::maxConnections();
    }
    if (variable == "KZ_SERVER_REQUEST_TIMEOUT_S") {
        return static_cast<uint64_t>(KZ::ServerSettings::requestTimeout().count());
    }
    return static_cast<uint64_t>(KZ::ServerSettings::writeTimeout().count());
}

class ServerSettingTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(ServerSettingTest, ReadsTheVariableOrFallsBackToItsDefault)
{
    const SettingCase& setting = GetParam();
    const kztest::ScopedEnv variable(setting.variable, setting.text);
    EXPECT_EQ(settingRead(setting.variable), setting.expected)
        << setting.variable << "=" << setting.text.value_or("(unset)");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerSettingTest,
    ::testing::Values(SettingCase{"KZ_SERVER_MAX_MESSAGE_BYTES", std::nullopt, 256ull << 20},
                      SettingCase{"KZ_SERVER_MAX_MESSAGE_BYTES", std::string("1000"), 1000},
                      SettingCase{"KZ_SERVER_MAX_MESSAGE_BYTES", std::string("-5"), 256ull << 20},
                      SettingCase{"KZ_SERVER_MAX_CONNECTIONS", std::nullopt, 1024},
                      SettingCase{"KZ_SERVER_MAX_CONNECTIONS", std::string("8"), 8},
                      SettingCase{"KZ_SERVER_MAX_CONNECTIONS", std::string("0"), 1024},
                      SettingCase{"KZ_SERVER_MAX_CONNECTIONS", std::string("12abc"), 1024},
                      SettingCase{"KZ_SERVER_REQUEST_TIMEOUT_S", std::nullopt, 30000},
                      SettingCase{"KZ_SERVER_REQUEST_TIMEOUT_S", std::string("2.5"), 2500},
                      SettingCase{"KZ_SERVER_REQUEST_TIMEOUT_S", std::string("nan"), 30000},
                      SettingCase{"KZ_SERVER_REQUEST_TIMEOUT_S", std::string("-1"), 30000},
                      SettingCase{"KZ_SERVER_REQUEST_TIMEOUT_S", std::string("1e300"), 30000},
                      SettingCase{"KZ_SERVER_WRITE_TIMEOUT_S", std::nullopt, 30000},
                      SettingCase{"KZ_SERVER_WRITE_TIMEOUT_S", std::string("0.001"), 1},
                      SettingCase{"KZ_SERVER_WRITE_TIMEOUT_S", std::string(""), 30000}));

}  // namespace
