/*
 * Turns one TraceLineInput into a newline-ended line, either as column-aligned text or as a JSON
 * object. The text form is printed through one stack buffer and cut when too long. The JSON form
 * is assembled piece by piece: names and plain messages pass through jsonEscape, while object
 * messages go in verbatim. Neither formatter keeps state between calls.
 */
#include "Utilities/kz_trace_lines.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "Utilities/kz_utf8.h"

namespace KZTrace {

namespace {

constexpr size_t formatBufferSize = 2048;

// A message is inserted as a JSON body only when it is an object that parses;
// a text that merely starts with '{' and ends with '}' is quoted instead.
bool isJsonObjectText(const char* message, size_t length)
{
    // The length test comes first so that an empty message is never indexed at length - 1, and the
    // brace test spares ordinary text a full parse.
    if (length < 2 || message[0] != '{' || message[length - 1] != '}') {
        return false;
    }
    return nlohmann::json::accept(message, message + length);
}

const char* jsonLevelText(uint32_t level)
{
    // Levels 1, 2 and anything above 3 read INFO.
    if (level == 0) {
        return "ERROR";
    }
    return level == 3 ? "DEBUG" : "INFO";
}

std::string jsonTimestamp(int64_t timestamp_ns, int64_t clock_offset_ns)
{
    // A sum of 1500000000 ns gives 1500000 microseconds, so seconds is 1, rest is 500000 and the
    // stamp reads 1970-01-01T00:00:01.500000Z.
    const int64_t micros = (timestamp_ns + clock_offset_ns) / 1000;
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    const int rest = static_cast<int>(micros % 1000000);
    std::tm utc{};
    char date[64] = {};
    if (::gmtime_r(&seconds, &utc) != nullptr) {
        std::strftime(date, sizeof(date), "%FT%T", &utc);
    }
    char stamp[96];
    std::snprintf(stamp, sizeof(stamp), "%s.%06dZ", date, rest);
    return stamp;
}

}  // namespace

std::string jsonEscape(const char* text)
{
    // JSON text is UTF-8: bytes that are not (a Latin-1 file name, say)
    // become U+FFFD rather than making the line unreadable.
    const std::string valid = KZ::utf8Repaired(text);
    std::string out;
    for (const char* p = valid.c_str(); *p != '\0'; ++p) {
        // Where char is signed, a byte of a multi-byte sequence would be negative, pass the c <
        // 0x20 test and be escaped; unsigned, it is copied unchanged.
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string traceTextLine(const TraceLineInput& in)
{
    const char marker[2] = {in.marker, '\0'};
    // The marker is right-aligned in depth + 1 columns, so depth 2 puts two spaces before it; an
    // unmatched exit shows "?" and the marker without indentation.
    const int width = in.unmatched_exit ? 1 : static_cast<int>(in.depth + 1);
    const bool has_message = in.message != nullptr;
    const long long seconds = static_cast<long long>(in.timestamp_ns / 1000000000);
    const double rest_us = static_cast<double>(in.timestamp_ns % 1000000000) * 0.001;

    char buffer[formatBufferSize];
    const int written = std::snprintf(buffer, sizeof(buffer), "%c%6lld.%08.1f :%10.1f] %2s [%1u] %s%*s %s%s%s\n",
                                      in.producer_waited ? '*' : '[', seconds, rest_us,
                                      static_cast<double>(in.delta_ns) * 0.001, in.label, in.level,
                                      in.unmatched_exit ? "?" : "", width, marker, in.name, has_message ? ": " : "",
                                      has_message ? in.message : "");
    if (written < 0) {
        return std::string();
    }
    std::string line;
    // snprintf returns the length it needed, so above 2047 the buffer holds a truncated line that
    // has lost its newline; at most 2046 bytes are kept and the newline is put back.
    if (static_cast<size_t>(written) > traceLineMax) {
        line.assign(buffer, KZ::utf8CompleteLength(std::string_view(buffer, traceLineMax - 1)));
        line += '\n';
    } else {
        line.assign(buffer, static_cast<size_t>(written));
    }

    if (in.matched_exit && line.size() - 1 <= 2045) {
        char suffix[64];
        std::snprintf(suffix, sizeof(suffix), "  <-- %.1f usec\n", static_cast<double>(in.duration_ns) * 0.001);
        // The suffix brings its own newline, so the old one goes first.
        line.pop_back();
        line += suffix;
    }
    return line;
}

std::string traceJsonLine(const TraceLineInput& in, int64_t clock_offset_ns)
{
    std::string line = "{\"@timestamp\":\"" + jsonTimestamp(in.timestamp_ns, clock_offset_ns) + "\",\"level\":\"" +
                       jsonLevelText(in.level) + "\",\"thread\":\"" + in.label + "\",\"message\":\"" +
                       jsonEscape(in.name) + "\",";
    if (in.marker == '\\') {
        char duration[64];
        std::snprintf(duration, sizeof(duration), "\"duration_us\":%.1f,",
                      in.matched_exit ? static_cast<double>(in.duration_ns) * 0.001 : 0.0);
        line += duration;
    }

    if (line.size() < jsonLineBudget) {
        const size_t message_length = in.message != nullptr ? std::strlen(in.message) : 0;
        std::string key = "body";
        std::string value;
        size_t inserted_length = 0;
        if (message_length == 0) {
            value = "{}";
            inserted_length = 2;
        } else if (isJsonObjectText(in.message, message_length)) {
            value = in.message;
            inserted_length = message_length;
        } else {
            key = "details";
            const std::string escaped = jsonEscape(in.message);
            inserted_length = escaped.size();
            value = "\"" + escaped + "\"";
        }
        // The escaped length is what counts, since escaping can lengthen a text. With 100 bytes
        // already in the line, 1916 inserted bytes fit and 1917 give way to the placeholder,
        // because cutting the value would break the JSON.
        if (inserted_length + line.size() > jsonLineBudget) {
            key = "details";
            value = "\"...too long\"";
        }
        line += "\"" + key + "\":" + value + "}";
    } else {
        // Only the name can make the line this long: close it where it stands.
        if (line.size() > traceLineMax) {
            line.resize(KZ::utf8CutLength(line, traceLineMax - 1));
            line += '}';
        } else {
            // Overwrites the trailing comma left by the name or duration member.
            line.back() = '}';
        }
    }

    // Raw newlines can come from an object message inserted verbatim, where valid JSON has them
    // only between tokens, so a space keeps the meaning and the record stays on one line.
    for (char& c : line) {
        if (c == '\n') {
            c = ' ';
        }
    }
    if (line.size() > traceLineMax) {
        line.resize(KZ::utf8CutLength(line, traceLineMax));
    }
    line += '\n';
    return line;
}

}  // namespace KZTrace
