// Text that arrives in pieces is checked as it comes: the first byte that no
// valid UTF-8 text could go on with is found when it is fed, whether the
// text comes whole or a byte at a time.
#include <gtest/gtest.h>

#include <string>

#include "Utilities/kz_utf8.h"

namespace {

constexpr long kValid = -1;

struct Case {
    const char* name;
    std::string text;
    long first_invalid;  // index of the byte found invalid, or kValid
    bool complete;       // for valid texts: whether the last character is whole
};

const Case kCases[] = {
    {"ascii", "hello", kValid, true},
    {"greek", "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5", kValid, true},
    {"highest code point", "\xF4\x8F\xBF\xBF", kValid, true},
    {"noncharacter U+FFFF", "\xEF\xBF\xBF", kValid, true},
    {"three-byte character cut short", "a\xE2\x82", kValid, false},
    {"four-byte character cut short", "\xF0\x9F\x98", kValid, false},
    {"above U+10FFFF", "ab\xF4\x90\x80\x80", 3, false},
    {"surrogate", "\xED\xA0\x80", 1, false},
    {"overlong two bytes", "\xC0\xAF", 0, false},
    {"overlong three bytes", "\xE0\x80\xAF", 1, false},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", 1, false},
    {"lead byte F5", "x\xF5\x80\x80\x80", 1, false},
    {"byte FF", "\xFF", 0, false},
    {"lone continuation byte", "ok\x80", 2, false},
    {"missing continuation", "\xC2\x41", 1, false},
    {"invalid after valid text", "\xCE\xBA\xCE\xBA\xED\xBF\xBF", 5, false},
};

TEST(Utf8Validator, FindsTheFirstInvalidByteAsItIsFed)
{
    for (const Case& c : kCases) {
        KZ::Utf8Validator bytewise;
        long found = kValid;
        for (size_t i = 0; i < c.text.size() && found == kValid; ++i) {
            if (!bytewise.feed(&c.text[i], 1)) {
                found = static_cast<long>(i);
            }
        }
        EXPECT_EQ(found, c.first_invalid) << c.name;
        EXPECT_EQ(bytewise.complete(), c.first_invalid == kValid && c.complete) << c.name;

        KZ::Utf8Validator whole;
        EXPECT_EQ(whole.feed(c.text.data(), c.text.size()), c.first_invalid == kValid) << c.name;
        EXPECT_EQ(whole.complete(), bytewise.complete()) << c.name;
    }
}

TEST(Utf8Validator, StaysInvalidUntilResetAndCharactersSpanPieces)
{
    KZ::Utf8Validator validator;
    EXPECT_FALSE(validator.feed("\xFF", 1));
    EXPECT_FALSE(validator.feed("a", 1));
    validator.reset();
    EXPECT_TRUE(validator.feed("\xF0\x9F", 2));
    EXPECT_FALSE(validator.complete());
    EXPECT_TRUE(validator.feed("\x98\x80", 2));
    EXPECT_TRUE(validator.complete());
}

}  // namespace
