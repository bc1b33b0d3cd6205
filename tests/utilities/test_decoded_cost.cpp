// A document's decoded cost is counted from its encoded bytes: the count
// covers what the parser really allocates for it (measured with the
// allocator's own figures), stops soon after it passes its bound, and makes
// no fault of a document that does not parse.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/kz_decoded_cost.h"
#include "Utilities/kz_json_helpers.h"
#include "tests/utilities/allocation_peak.h"

namespace {

using KZ::DocumentEncoding;
using KZ::json;

constexpr uint64_t kNoBound = UINT64_MAX;
constexpr uint64_t kDefaultLimit = 256ull << 20;

json emptyMaps(size_t count) { return json(std::vector<json>(count, json::object())); }

json nestedArrays(size_t depth)
{
    json value = json::array({1, 2});
    for (size_t level = 1; level < depth; ++level) {
        value = json::array({value, json::array()});
    }
    return value;
}

json longStrings()
{
    json value = json::array();
    for (size_t length : {0, 15, 16, 31, 100, 1000, 100000, 1 << 20}) {
        value.push_back(std::string(length, 's'));
    }
    return value;
}

json numbers()
{
    json value = json::array();
    for (int n = 0; n < 5000; ++n) {
        value.push_back(n * 7919 - 1000000);
        value.push_back(n * 0.25);
        value.push_back(static_cast<uint64_t>(n) << 40);
    }
    value.push_back(nullptr);
    value.push_back(true);
    return value;
}

json longKeys()
{
    json value = json::object();
    for (int n = 0; n < 300; ++n) {
        value[std::string(n % 60, 'k') + std::to_string(n)] = n % 2 == 0 ? json(n) : json::object({{"x", n}});
    }
    return value;
}

json detectionResult()
{
    json detections = json::array();
    for (int n = 0; n < 100; ++n) {
        detections.push_back({{"bbox", {n * 1.5, n * 2.5, n * 1.5 + 40.25, n * 2.5 + 80.75}},
                              {"category_id", n % 80},
                              {"label", n % 2 == 0 ? "person" : "traffic light"},
                              {"score", 0.5 + n / 400.0}});
    }
    return {{"result", detections}, {"frame_info", "frame 17 of camera 3"}, {"success", true}};
}

// A 1920x1080 segmentation mask sent as one list of class numbers.
json fullHdMask()
{
    std::vector<int> mask(1920 * 1080);
    for (size_t n = 0; n < mask.size(); ++n) {
        mask[n] = static_cast<int>(n % 1920 < 700 ? 0 : n % 21);
    }
    return {{"result", {{"data", mask}, {"shape", {1080, 1920}}}}};
}

json binaryValues()
{
    return json::array({json::binary(std::vector<std::uint8_t>(100000, 7)), json::binary({}),
                        json::binary(std::vector<std::uint8_t>(3, 1))});
}

std::string encoded(const json& document, DocumentEncoding encoding)
{
    if (encoding == DocumentEncoding::Json) {
        return document.dump();
    }
    std::string bytes;
    json::to_msgpack(document, bytes);
    return bytes;
}

json decoded(const std::string& bytes, DocumentEncoding encoding)
{
    if (encoding == DocumentEncoding::Json) {
        return KZ::JsonHelper::parse(bytes.data(), bytes.size(), __FILE__, "0", __func__);
    }
    return KZ::JsonHelper::msgpackParse(bytes.data(), bytes.size(), __FILE__, "0", __func__);
}

uint64_t heapInUse()
{
    const struct mallinfo2 figures = mallinfo2();
    return figures.uordblks + figures.hblkhd;
}

struct Case {
    const char* name;
    std::function<json()> document;
    bool json_too;  // binary values have no JSON text
};

const Case kCases[] = {
    {"scalar", [] { return json(42); }, true},
    {"short string", [] { return json("short"); }, true},
    {"empty maps", [] { return emptyMaps(20000); }, true},
    {"nested arrays", [] { return nestedArrays(200); }, true},
    {"long strings", longStrings, true},
    {"numbers", numbers, true},
    {"long keys", longKeys, true},
    {"detection result", detectionResult, true},
    {"1920x1080 mask", fullHdMask, true},
    {"binary", binaryValues, false},
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorMeasurable = false;  // the sanitizer's allocator keeps its own figures
#else
constexpr bool kAllocatorMeasurable = true;
#endif

TEST(DecodedCost, CoversWhatTheParserAllocatesWithLittleToSpare)
{
    if (!kAllocatorMeasurable) {
        GTEST_SKIP() << "heap figures come from glibc's allocator";
    }
    for (const Case& item : kCases) {
        for (const DocumentEncoding encoding : {DocumentEncoding::Json, DocumentEncoding::MessagePack}) {
            if (encoding == DocumentEncoding::Json && !item.json_too) {
                continue;
            }
            const std::string bytes = encoded(item.document(), encoding);
            const uint64_t counted = KZ::decodedCost(bytes, encoding, kNoBound);
            const uint64_t before = heapInUse();
            const json document = decoded(bytes, encoding);
            const uint64_t held = heapInUse() - before;
            SCOPED_TRACE(std::string(item.name) + (encoding == DocumentEncoding::Json ? " (JSON)" : " (MessagePack)") +
                         ": counted " + std::to_string(counted) + ", held " + std::to_string(held));
            EXPECT_GE(counted, held);
            EXPECT_LE(counted, held + held / 8 + 64);
        }
    }
}

TEST(DecodedCost, RefusesEmptyMapsButNotAFullHdMaskAtTheDefaultLimit)
{
    const struct {
        const char* name;
        std::string bytes;
        DocumentEncoding encoding;
        bool within;
    } cases[] = {
        {"1920x1080 mask, JSON", encoded(fullHdMask(), DocumentEncoding::Json), DocumentEncoding::Json, true},
        {"1920x1080 mask, MessagePack", encoded(fullHdMask(), DocumentEncoding::MessagePack),
         DocumentEncoding::MessagePack, true},
        {"detection result, MessagePack", encoded(detectionResult(), DocumentEncoding::MessagePack),
         DocumentEncoding::MessagePack, true},
        {"4 MiB of empty maps, MessagePack", encoded(emptyMaps(4 << 20), DocumentEncoding::MessagePack),
         DocumentEncoding::MessagePack, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(KZ::decodedCost(item.bytes, item.encoding, kDefaultLimit) <= kDefaultLimit, item.within);
    }
}

TEST(DecodedCost, StopsSoonAfterPassingItsBound)
{
    constexpr uint64_t kBound = 16 << 10;
    for (const DocumentEncoding encoding : {DocumentEncoding::Json, DocumentEncoding::MessagePack}) {
        for (const json& document : {emptyMaps(1 << 20), numbers(), longKeys()}) {
            const std::string bytes = encoded(document, encoding);
            ASSERT_GT(KZ::decodedCost(bytes, encoding, kNoBound), kBound);
            const uint64_t counted = KZ::decodedCost(bytes, encoding, kBound);
            EXPECT_GT(counted, kBound);
            // One more piece than the bound: an element and the array's doubling at most.
            EXPECT_LE(counted, kBound + kBound + 4096);
        }
    }
}

TEST(DecodedCost, CountsWhatParsesOfABrokenDocumentWithoutFailing)
{
    const std::string too_deep_arrays(100000, '\x91');  // MessagePack arrays of one element, nested
    const struct {
        const char* name;
        std::string bytes;
        DocumentEncoding encoding;
    } cases[] = {
        {"array announcing 2^32-1 elements, two present", std::string("\xdd\xff\xff\xff\xff\x80\x80", 7),
         DocumentEncoding::MessagePack},
        {"string announcing 4 GiB, three bytes present", std::string("\xdb\xff\xff\xff\xffxyz", 8),
         DocumentEncoding::MessagePack},
        {"arrays nested 100000 deep", too_deep_arrays, DocumentEncoding::MessagePack},
        {"JSON arrays nested 100000 deep", std::string(100000, '['), DocumentEncoding::Json},
        {"JSON cut short", "[{}, {}, {\"a\": [1, 2", DocumentEncoding::Json},
        {"JSON followed by more", "{} {}", DocumentEncoding::Json},
        {"reserved MessagePack byte", "\xc1", DocumentEncoding::MessagePack},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_LT(KZ::decodedCost(item.bytes, item.encoding, kNoBound), 64 * 1024);
    }
}

// What a document holds as it is now is counted from the document itself:
// a copy made of it (as what a stream keeps is made: containers at their
// size) is covered with little to spare, and so is one grown as a parse grows
// it.
TEST(DecodedCost, WhatADocumentHoldsCoversItsCopyAndItsParse)
{
    if (!kAllocatorMeasurable) {
        GTEST_SKIP() << "heap figures come from glibc's allocator";
    }
    for (const Case& item : kCases) {
        const json original = item.document();
        const uint64_t before = heapInUse();
        const json copy = original;
        const uint64_t held = heapInUse() - before;
        const uint64_t counted = KZ::heldCost(copy);
        SCOPED_TRACE(std::string(item.name) + ": counted " + std::to_string(counted) + ", held " +
                     std::to_string(held));
        EXPECT_GE(counted, held);
        EXPECT_LE(counted, held + held / 8 + 64);
        if (item.json_too) {
            const std::string text = copy.dump();
            const json parsed = decoded(text, DocumentEncoding::Json);
            EXPECT_EQ(KZ::heldCost(parsed), KZ::decodedCost(text, DocumentEncoding::Json, kNoBound))
                << "a parsed document and its text weighed differently";
        }
    }
}

// What a request is can be told from its text before it is built: the root
// object's member of a name, when it is a string (the last of that name, as
// the parse keeps it), and nothing else.
TEST(DecodedCost, TellsARootMemberBeforeTheDocumentIsBuilt)
{
    const struct {
        const char* text;
        const char* op;
    } cases[] = {
        {R"({"op": "stream", "name": "echo"})", "stream"},
        {R"({"name": "echo", "config": {"op": "sleep"}, "op": "stream"})", "stream"},
        {R"({"op": "sleep", "op": "stream"})", "stream"},
        {R"({"op": "stream", "op": 7})", ""},
        {R"({"config": {"op": "stream"}})", ""},
        {R"([{"op": "stream"}])", ""},
        {R"({"list": ["op", "stream"], "x": "op"})", ""},
        {R"({"op": ["stream"]})", ""},
        {R"("op")", ""},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.text);
        std::string op = "left over";
        const uint64_t counted = KZ::decodedCost(item.text, DocumentEncoding::Json, kNoBound, "op", &op);
        EXPECT_EQ(op, item.op);
        EXPECT_EQ(counted, KZ::decodedCost(item.text, DocumentEncoding::Json, kNoBound));
    }
}

// What the JSON library's reader holds at once: a string or number (a
// string with its quotes and escapes) and every literal, bracket, comma,
// colon and white space after it up to the next string or number.
TEST(DecodedCost, TellsTheLongestRunTheReaderHolds)
{
    const auto repeated = [](const std::string& part, size_t count) {
        std::string whole;
        for (size_t n = 0; n < count; ++n) {
            whole += part;
        }
        return whole;
    };
    const struct {
        std::string text;
        size_t longest;
    } cases[] = {
        {"", 0},
        {"[1,2]", 2},                           // "2]"
        {"[12345]", 6},                         // "12345]"
        {R"(["ab\"c"])", 8},                    // the string with its escape, and "]"
        {"[" + std::string(100, ' ') + "]", 102},  // nothing but structure from the start
        {"[0" + std::string(50, ' ') + ",true]", 57},  // a literal goes on the run before it
        {"[\"a\"," + repeated("null,", 20) + "false]", 110},  // "a" and every literal after it
        {"{\"a\":" + std::string(30, '{'), 34},  // the key, its colon and the braces
        {"[\"unterminated", 13},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.text);
        EXPECT_EQ(KZ::JsonHelper::readerRunLongest(item.text.data(), item.text.size()), item.longest);
    }
}

// A flat array of count copies of one scalar's text.
std::string flatArray(const std::string& scalar, size_t count)
{
    std::string text = "[";
    for (size_t n = 0; n < count; ++n) {
        text += (n == 0 ? "" : ",") + scalar;
    }
    return text + "]";
}

// A lean parse takes each long string that needs no decoding from the text
// itself: its reader holds none of it, and what the reading holds besides the
// document is told from the rest of the text. What the parse holds at its
// peak, measured, is never more than the document and that working memory
// together; for a flat array of scalars (whose buffer's last doubling holds
// the old buffer beside the new one) not much less either.
TEST(DecodedCost, TellsWhatALeanParseHoldsBesidesItsDocument)
{
    const std::string long_text(1 << 20, 'L');
    const std::string number_digits(100000, '1');
    struct Case {
        std::string text;
        uint64_t most;   // what the reading may hold, at most
        uint64_t least;  // and at least
        bool tight;      // the count is close to the peak measured
    };
    std::vector<Case> cases = {
        {json(long_text).dump(), 64, 0, false},
        {json{{"key", long_text}, {long_text, "value"}}.dump(), 5 * 16, 0, false},
        {"[\"" + std::string(1023, 's') + "\"]", 5 * 1026, 2 * 1025, false},  // shorter than long: read
        {"[\"" + long_text + "\\n\"]", UINT64_MAX, 2 * long_text.size(), false},  // an escape: read
        {"[0." + number_digits + "]", UINT64_MAX, 2 * number_digits.size(), false},
        {json(json::array_t(100000, json::object())).dump(), UINT64_MAX, 2 * 300000, false},  // all structure
    };
    // Just past a doubling, at one, and far into the allocator's mapped blocks.
    for (const size_t count : {1000, 4097, 65536, 300001}) {
        for (const char* scalar : {"7", "123456789", "0.5", "true", "null", "\"a\"", "\"sixteen letters!\""}) {
            cases.push_back({flatArray(scalar, count), UINT64_MAX, 0, true});
        }
    }
    for (const auto& item : cases) {
        SCOPED_TRACE(item.text.substr(0, 40) + " (" + std::to_string(item.text.size()) + " bytes)");
        const uint64_t working = KZ::JsonHelper::parseWorkingMost(item.text.data(), item.text.size());
        EXPECT_LE(working, item.most);
        EXPECT_GE(working, item.least);
        const uint64_t cost = KZ::decodedCost(item.text, DocumentEncoding::Json, kNoBound);
        uint64_t peak = 0;
        json document;
        {
            const kztest::AllocationPeak watch;
            document = KZ::JsonHelper::parseLean(item.text.data(), item.text.size(), __FILE__, "0", __func__);
            peak = watch.peak();
        }
        // Counted alike, long strings put aside or not.
        EXPECT_EQ(cost, KZ::heldCost(document));
        if (kAllocatorMeasurable && working != UINT64_MAX) {
            SCOPED_TRACE("counted " + std::to_string(cost) + " and " + std::to_string(working) + ", peak " +
                         std::to_string(peak));
            EXPECT_LE(peak, cost + working);
            if (item.tight) {
                EXPECT_LE(cost + working, peak + peak / 2);
            }
        }
    }
}

}  // namespace
