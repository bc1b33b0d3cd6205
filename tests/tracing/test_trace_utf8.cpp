// Trace output stays valid UTF-8: messages and lines cut at their limits lose
// a whole character, never half of one, and JSON lines replace bytes that
// are not UTF-8.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "Utilities/kz_trace_lines.h"
#include "tests/support/kz_utf8_check.h"
#include "tests/tracing/tracing_test_helpers.h"

using KZTrace::TracingFacility;
using kztracetest::StreamFacility;

namespace {

using kztest::kEuro;
using kztest::validUtf8;

TEST(TraceUtf8, LongMessagesCutAtTheirLimitsKeepWholeCharacters)
{
    StreamFacility trace;
    // Messages ending in a long run of three-byte characters: of three
    // paddings, at least one puts each cut inside a character.
    std::string run;
    for (int i = 0; i < 100; ++i) {
        run += kEuro;
    }
    for (size_t pad = 0; pad < 3; ++pad) {
        const std::string message = std::string(1900 + pad, 'm') + run;
        trace.facility->tracePrintfDo(TracingFacility::Point, "Utf8::message", 1, "%s", message.c_str());
    }
    const std::string text = trace.finish();
    EXPECT_EQ(kztracetest::splitLines(text).size(), 3u);
    EXPECT_TRUE(validUtf8(text));
}

TEST(TraceUtf8, TextAndJsonLinesCutAtTheirLimitKeepWholeCharacters)
{
    KZTrace::TraceLineInput in;
    in.label = "AA";
    in.name = "N";
    // Long enough for either line to be cut; a run of three-byte characters
    // puts every third cut position inside a character.
    for (size_t pad = 0; pad < 3; ++pad) {
        const std::string name = std::string(2000 + pad, 'n') + kEuro + kEuro + kEuro + kEuro + kEuro + kEuro +
                                 kEuro + kEuro + kEuro + kEuro + kEuro + kEuro + kEuro + kEuro + kEuro + kEuro +
                                 kEuro + kEuro + kEuro + kEuro;
        in.name = name.c_str();
        const std::string text_line = KZTrace::traceTextLine(in);
        EXPECT_TRUE(validUtf8(text_line)) << pad;
        EXPECT_LE(text_line.size(), KZTrace::traceLineMax);
        const std::string json_line = KZTrace::traceJsonLine(in, 0);
        EXPECT_TRUE(validUtf8(json_line)) << pad;
        EXPECT_LE(json_line.size(), KZTrace::traceLineMax + 1);
    }
}

TEST(TraceUtf8, JsonLineReplacesBytesThatAreNotUtf8)
{
    KZTrace::TraceLineInput in;
    in.label = "AA";
    in.name = "Open";
    in.message = "Error reading file /tmp/caf\xE9.jpg";
    const std::string line = KZTrace::traceJsonLine(in, 0);
    const nlohmann::json record = nlohmann::json::parse(line);  // throws on invalid UTF-8
    EXPECT_EQ(record.at("details"), "Error reading file /tmp/caf\xEF\xBF\xBD.jpg");
}

}  // namespace
