// Text and JSON lines made from single trace records.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Utilities/kz_trace_lines.h"

using KZTrace::TraceLineInput;

namespace {

// 2024-05-01T12:00:00Z plus 123456789 ns.
constexpr int64_t kStamp = 1714564800LL * 1000000000LL + 123456789LL;

// Builds a record with fixed times, so expected lines can be written out in full. Fields not set
// here keep their defaults, which the tests below rely on for the '-' marker, zero depth and no
// star.
TraceLineInput point(const char* name, const char* message = nullptr)
{
    TraceLineInput in;
    in.timestamp_ns = kStamp;
    in.delta_ns = 2500;
    in.label = "AB";
    in.level = 2;
    in.name = name;
    in.message = message;
    return in;
}

}  // namespace

TEST(TraceTextLine, FieldsOfAPlainPoint)
{
    // The fraction 123456789 ns prints as 123456 whole microseconds and then 789 ns rounded to .8;
    // the delta of 2500 ns prints as 2.5. Without a message the name is followed directly by the
    // newline.
    EXPECT_EQ(KZTrace::traceTextLine(point("Comp::op")),
              "[1714564800.123456.8 :       2.5] AB [2] - Comp::op\n");
    EXPECT_EQ(KZTrace::traceTextLine(point("Comp::op", "hello")),
              "[1714564800.123456.8 :       2.5] AB [2] - Comp::op: hello\n");
}

TEST(TraceTextLine, MarkersIndentationAndDuration)
{
    struct Case {
        const char* what;
        char marker;
        size_t depth;
        bool matched;
        bool unmatched;
        bool waited;
        const char* expected_tail;
    };
    // Depth adds one space per level before the marker, so depth 1 gives two spaces after the
    // level. An unmatched exit ignores its depth: the row at depth 3 still has a single space
    // before "?\".
    const Case cases[] = {
        {"entry at depth 0", '/', 0, false, false, false, "] AB [2] / S\n"},
        {"entry one level down", '/', 1, false, false, false, "] AB [2]  / S\n"},
        {"point inside two scopes", '-', 2, false, false, false, "] AB [2]   - S\n"},
        {"matched exit", '\\', 1, true, false, false, "] AB [2]  \\ S  <-- 12.3 usec\n"},
        {"unmatched exit", '\\', 3, false, true, false, "] AB [2] ?\\ S\n"},
    };
    for (const auto& c : cases) {
        TraceLineInput in = point("S");
        in.marker = c.marker;
        in.depth = c.depth;
        in.matched_exit = c.matched;
        in.unmatched_exit = c.unmatched;
        // Set in every row to show that the duration is printed for a matched exit alone, where
        // 12345 ns becomes 12.3 usec.
        in.duration_ns = 12345;
        in.producer_waited = c.waited;
        const std::string line = KZTrace::traceTextLine(in);
        const std::string tail = c.expected_tail;
        // The sizes are unsigned, so a line shorter than the tail would make the subtraction below
        // wrap around.
        ASSERT_GE(line.size(), tail.size()) << c.what;
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << c.what;
        EXPECT_EQ(line[0], '[') << c.what;
    }
}

TEST(TraceTextLine, WaitingProducerIsMarkedWithStar)
{
    TraceLineInput in = point("S");
    in.producer_waited = true;
    EXPECT_EQ(KZTrace::traceTextLine(in)[0], '*');
}

TEST(TraceTextLine, LongLineIsCutAndKeepsItsNewline)
{
    const std::string message(3000, 'm');
    const std::string line = KZTrace::traceTextLine(point("S", message.c_str()));
    // The newline counts towards the 2047 characters, which leaves 2046 for the text.
    EXPECT_EQ(line.size(), 2047u);
    EXPECT_EQ(line.back(), '\n');

    // A cut exit line is too long for the duration suffix.
    TraceLineInput exit = point("S", message.c_str());
    exit.marker = '\\';
    exit.matched_exit = true;
    EXPECT_EQ(KZTrace::traceTextLine(exit).find("<--"), std::string::npos);
}

TEST(TraceJsonLine, TimestampLevelThreadAndName)
{
    // The quotes in the name must be escaped on output, or the parse below would fail.
    TraceLineInput in = point("Comp::\"op\"");
    in.level = 0;
    const auto j = nlohmann::json::parse(KZTrace::traceJsonLine(in, 0));
    // JSON time stops at whole microseconds and the remaining 789 ns are dropped; rounding would
    // have given .123457.
    EXPECT_EQ(j["@timestamp"], "2024-05-01T12:00:00.123456Z");
    EXPECT_EQ(j["level"], "ERROR");
    EXPECT_EQ(j["thread"], "AB");
    // The "message" key carries the record's name. The record's own message goes under "body" or
    // "details".
    EXPECT_EQ(j["message"], "Comp::\"op\"");

    in.level = 3;
    EXPECT_EQ(nlohmann::json::parse(KZTrace::traceJsonLine(in, 0))["level"], "DEBUG");
    in.level = 1;
    EXPECT_EQ(nlohmann::json::parse(KZTrace::traceJsonLine(in, 0))["level"], "INFO");
    // The clock offset is added to the record's time.
    EXPECT_EQ(nlohmann::json::parse(KZTrace::traceJsonLine(in, 2000000000))["@timestamp"],
              "2024-05-01T12:00:02.123456Z");
}

TEST(TraceJsonLine, MessageBecomesBodyOnlyWhenItParses)
{
    struct Case {
        const char* message;
        const char* key;
        nlohmann::json value;
    };
    // A null or empty message still yields a body, an empty object. The row with two objects
    // joined by "and" begins and ends with braces, so checking the outer characters would not be
    // enough to accept a message as JSON.
    const Case cases[] = {
        {nullptr, "body", nlohmann::json::object()},
        {"", "body", nlohmann::json::object()},
        {"{\"a\":[1,2]}", "body", nlohmann::json{{"a", {1, 2}}}},
        // Looks like an object but is not JSON: quoted, and the line stays valid.
        {"{not json}", "details", "{not json}"},
        {"{\"a\":1} and {\"b\":2}", "details", "{\"a\":1} and {\"b\":2}"},
        {"say \"hi\"\\\n\tnow", "details", "say \"hi\"\\\n\tnow"},
    };
    for (const auto& c : cases) {
        const std::string line = KZTrace::traceJsonLine(point("S", c.message), 0);
        ASSERT_EQ(line.back(), '\n');
        // The first newline must also be the last character, so a newline inside a message has to
        // come out escaped.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
        nlohmann::json j;
        ASSERT_NO_THROW(j = nlohmann::json::parse(line)) << line;
        ASSERT_TRUE(j.contains(c.key)) << line;
        EXPECT_EQ(j[c.key], c.value) << line;
    }
}

TEST(TraceJsonLine, BodyNewlinesBecomeSpaces)
{
    const std::string line = KZTrace::traceJsonLine(point("S", "{\"a\":\n1}"), 0);
    // Searched in the raw text, because parsing would discard the whitespace this test is about.
    EXPECT_NE(line.find("\"body\":{\"a\": 1}}"), std::string::npos) << line;
}

TEST(TraceJsonLine, ScopeExitCarriesDuration)
{
    TraceLineInput exit = point("S");
    exit.marker = '\\';
    exit.matched_exit = true;
    exit.duration_ns = 1500;
    EXPECT_DOUBLE_EQ(nlohmann::json::parse(KZTrace::traceJsonLine(exit, 0))["duration_us"].get<double>(), 1.5);

    // The duration stays at 1500 ns, yet an unmatched exit must report 0.0.
    exit.matched_exit = false;
    exit.unmatched_exit = true;
    const std::string unmatched = KZTrace::traceJsonLine(exit, 0);
    EXPECT_NE(unmatched.find("\"duration_us\":0.0,"), std::string::npos) << unmatched;
}

TEST(TraceJsonLine, OverlongMessageIsReplaced)
{
    const std::string big(2100, 'x');
    const auto j = nlohmann::json::parse(KZTrace::traceJsonLine(point("S", big.c_str()), 0));
    EXPECT_EQ(j["details"], "...too long");

    // Right at the budget the message is kept; one character more replaces it.
    const std::string prefix = KZTrace::traceJsonLine(point("S", "x"), 0);
    // Counts the characters before the "details" key. They depend on the name, so the calls below
    // must keep "S" for the computed length to land exactly on the budget. The filler 'y' needs no
    // escaping and takes one character each.
    const size_t line_so_far = prefix.find("\"details\"");
    const std::string fits(KZTrace::jsonLineBudget - line_so_far, 'y');
    EXPECT_EQ(nlohmann::json::parse(KZTrace::traceJsonLine(point("S", fits.c_str()), 0))["details"], fits);
    const std::string over = fits + "y";
    EXPECT_EQ(nlohmann::json::parse(KZTrace::traceJsonLine(point("S", over.c_str()), 0))["details"], "...too long");
}

TEST(TraceJsonLine, OverlongNameClosesTheLine)
{
    const std::string name(2100, 'n');
    // The name alone exceeds the line, so it has to be cut while room is kept for the closing
    // brace and the newline.
    const std::string line = KZTrace::traceJsonLine(point(name.c_str()), 0);
    EXPECT_LE(line.size(), 2048u);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line[line.size() - 2], '}');
}
