// Text the system writes stays valid UTF-8: cuts fall on character
// boundaries, and JSON output replaces bytes that are not UTF-8.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Utilities/kz_file_logger.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_thread_name.h"
#include "Utilities/kz_utf8.h"

#include "tests/support/kz_utf8_check.h"

namespace {

using kztest::kEuro;
using kztest::validUtf8;

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, CutLengthNeverSplitsACharacter)
{
    struct Case {
        std::string text;
        size_t limit;
        size_t expected;
    };
    const Case cases[] = {
        {"abcdef", 4, 4},
        {"ab" + kEuro + "cd", 3, 2},                    // the cut falls after the lead byte
        {"ab" + kEuro + "cd", 4, 2},                    // ... inside the character
        {"ab" + kEuro + "cd", 5, 5},                    // ... right after it
        {"ab" + kEuro, 10, 5},                          // no cut at all
        {"\xF0\x9F\x98\x80xyz", 3, 0},                  // four-byte character
        {"ab\xFF" "cd", 3, 3},                          // a byte that starts no character is kept
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KZ::utf8CutLength(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
    }
    EXPECT_EQ(KZ::utf8CompleteLength("x" + kEuro.substr(0, 2)), 1u);
    EXPECT_EQ(KZ::utf8CompleteLength("x" + kEuro), 4u);
}

TEST(Utf8, RepairReplacesEveryInvalidByte)
{
    EXPECT_EQ(KZ::utf8Repaired("caf\xE9.jpg"), "caf" + kReplacement + ".jpg");
    EXPECT_EQ(KZ::utf8Repaired("a" + kEuro.substr(0, 2)), "a" + kReplacement + kReplacement);
    EXPECT_EQ(KZ::utf8Repaired("\xC0\xAF"), kReplacement + kReplacement);  // overlong form
    EXPECT_EQ(KZ::utf8Repaired("ok " + kEuro), "ok " + kEuro);
    EXPECT_TRUE(validUtf8(KZ::utf8Repaired("\xFF\xFE\xED\xA0\x80")));
}

TEST(Utf8, JsonDumpReplacesInvalidBytesInsteadOfThrowing)
{
    const KZ::json result = {{"success", false}, {"msg", "Error reading file /tmp/caf\xE9.jpg"}};
    EXPECT_THROW((void)result.dump(), nlohmann::json::type_error);
    const std::string text = KZ::JsonHelper::dumpText(result, 2);
    EXPECT_TRUE(validUtf8(text));
    EXPECT_EQ(KZ::json::parse(text).at("msg"), "Error reading file /tmp/caf" + kReplacement + ".jpg");
}

TEST(Utf8, LongLogLineIsCutOnACharacterBoundary)
{
    auto& logger = KZ::FileLogger::get_FileLogger();
    ASSERT_TRUE(logger.clear());
    const std::string before = KZ::FileHelper::file2string(logger.filePath());
    // 2,046 ASCII bytes, then characters of three bytes: the 2,047-byte cut
    // falls inside the first of them.
    const std::string text = std::string(2046, 'a') + kEuro + kEuro;
    ASSERT_TRUE(logger._log("%s", text.c_str()));
    const std::string written = KZ::FileHelper::file2string(logger.filePath()).substr(before.size());
    EXPECT_EQ(written, std::string(2046, 'a'));
    EXPECT_TRUE(validUtf8(written));
}

TEST(Utf8, ThreadNameIsCutOnACharacterBoundary)
{
    std::string seen;
    std::thread named([&seen] {
        // 14 ASCII bytes and a two-byte character: the 15-byte cut falls inside it.
        KZ::threadNameSet("KZWorkerThread\xC3\xA9x");
        char buffer[32] = {};
        ::pthread_getname_np(::pthread_self(), buffer, sizeof(buffer));
        seen = buffer;
    });
    named.join();
    EXPECT_EQ(seen, "KZWorkerThread");
}

}  // namespace
