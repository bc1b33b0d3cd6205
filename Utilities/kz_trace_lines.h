#pragma once
// Formatting of one trace record into the trace file's text line and into the
// JSON line written to standard output. Used by the tracing facility's writer.

#include <cstddef>
#include <cstdint>
#include <string>

namespace KZTrace {

// Everything the writer knows about one record when it prints it.
struct TraceLineInput {
    bool producer_waited = false;  // line starts with '*' instead of '['
    int64_t timestamp_ns = 0;
    int64_t delta_ns = 0;          // since the thread's previous record
    const char* label = "";        // two-letter thread label
    uint32_t level = 0;
    char marker = '-';             // '/', '\\' or '-'
    size_t depth = 0;              // indentation: open scopes of the thread
    bool unmatched_exit = false;   // a scope exit with no matching entry
    bool matched_exit = false;     // a scope exit that closed its entry
    int64_t duration_ns = 0;       // of a matched exit
    const char* name = "";
    const char* message = nullptr; // null: the record has no message
};

// Longest text line, newline included.
constexpr size_t traceLineMax = 2047;
// A JSON line's member text must keep the line below this length.
constexpr size_t jsonLineBudget = 2016;

std::string traceTextLine(const TraceLineInput& input);
std::string traceJsonLine(const TraceLineInput& input, int64_t clock_offset_ns);

// A text as the inside of a JSON string literal.
std::string jsonEscape(const char* text);

}  // namespace KZTrace
