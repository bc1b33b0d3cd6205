// The rules a request keeps before the HTTP library reads it, on raw bytes:
// each fault gets its status whether the bytes come whole or a byte at a
// time, the library gets one request at a time, "100 Continue" is due only
// while the body is still to come, and nothing passes after a refusal.
// Over a real connection: tests/python/test_http_task_server_rules.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/kz_http_request_check.h"

namespace {

using KZ::HttpRequestCheck;

// Limits low enough for short literals to cross: a target of 101 bytes against 64, a fifth field
// against 4, a declared body of 11 bytes against 10. max_request_held keeps its default here; the
// test of held bytes sets it itself.
HttpRequestCheck::Limits smallLimits()
{
    HttpRequestCheck::Limits limits;
    limits.max_target_bytes = 64;
    limits.max_fields = 4;
    limits.max_field_bytes = 32;
    limits.max_body_bytes = 10;
    return limits;
}

// What check makes of bytes (a copy: the check may rewrite what it reads).
HttpRequestCheck::Verdict inspected(HttpRequestCheck& check, std::string bytes)
{
    // What the check rewrites is lost with the copy, so a test that looks at the rewritten bytes
    // has to call inspect on a string of its own.
    return check.inspect(bytes.data(), bytes.size());
}

// The status the bytes are refused with (0: not refused), fed in pieces of
// the given size; passed counts the bytes that went on.
int refusalOf(std::string bytes, size_t piece, size_t* passed = nullptr, std::string* answer = nullptr)
{
    // One check sees all the pieces, since it has to remember where in a request the last piece
    // ended. A new one for each call keeps cases apart, as a refusal is final.
    HttpRequestCheck check(smallLimits());
    size_t total = 0;
    // The step is taken at the end of the body from what the verdict says. Each call has to pass
    // at least one byte or ask for more, or the loop would stand still.
    for (size_t at = 0; at < bytes.size();) {
        // The last piece may be shorter: 20 bytes in pieces of 7 go in as 7, 7 and 6.
        const size_t size = std::min(piece, bytes.size() - at);
        const auto verdict = check.inspect(bytes.data() + at, size);
        // The total reported with a refusal is that of the earlier calls; the refusing call adds
        // nothing to it.
        if (verdict.refused) {
            if (answer) {
                *answer = verdict.answer;
            }
            if (passed) {
                *passed = total;
            }
            return verdict.status;
        }
        // Bytes held back with a request for more are counted once a later verdict passes them, so
        // the total can jump by more than one piece.
        total += verdict.passed;
        // The rest is inspected again, as the socket does, unless the check
        // took it all to decide on more.
        at += verdict.more ? size : verdict.passed;
    }
    if (passed) {
        *passed = total;
    }
    // Zero says only that no fault was found. Bytes that end in the middle of a request give it
    // too, so a case of status 0 doesn't prove that its request was complete.
    return 0;
}

// One row of the table: the bytes as a client would send them, and the status of the first fault
// in them, or 0 where none is to be found.
struct Case {
    const char* name;
    std::string bytes;
    int status;
};

// Has to stand above kCases: both are built at run time, in the order they are written, and the
// table's rows copy this text.
const std::string kHost = "Host: 127.0.0.1\r\n";

// Rows with a NUL give their size, as the literal would otherwise end there. Some differ only in
// order: gzip before chunked is 501, a well-framed body in a coding that isn't served, while
// chunked before gzip is 400, as the body's end is then unknown. The two chunks of 8 bytes each
// fit the limit of 10 alone, but not together. The body "\r\n a" looks like a folded line and must
// pass, because folding is a fault of field lines only.
const std::vector<Case> kCases = {
    {"a plain GET", "GET /v1/modelzoo HTTP/1.1\r\n" + kHost + "\r\n", 0},
    {"HTTP/1.0 without Host", "GET /v1/modelzoo HTTP/1.0\r\n\r\n", 0},
    {"a chunked body with extension and trailer",
     "POST /v1/x HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n0\r\nT: 1\r\n\r\n", 0},
    {"absolute-form target", "GET http://127.0.0.1/v1/modelzoo HTTP/1.1\r\n" + kHost + "\r\n", 0},
    {"space before the colon", "POST / HTTP/1.1\r\n" + kHost + "Content-Length : 2\r\n\r\nab", 400},
    {"space before the colon of Transfer-Encoding",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400},
    {"tab before the colon", "GET / HTTP/1.1\r\n" + kHost + "X\t: 1\r\n\r\n", 400},
    {"unknown method", "FOO / HTTP/1.1\r\n" + kHost + "\r\n", 501},
    {"lower-case method", "get / HTTP/1.1\r\n" + kHost + "\r\n", 501},
    {"method served nowhere", "PUT / HTTP/1.1\r\n" + kHost + "Content-Length: 1\r\n\r\nx", 501},
    {"CONNECT", "CONNECT 127.0.0.1:80 HTTP/1.1\r\n" + kHost + "\r\n", 501},
    {"lower-case version", "GET / http/1.1\r\n" + kHost + "\r\n", 400},
    {"version 2", "GET / HTTP/2.0\r\n" + kHost + "\r\n", 505},
    // The version goes before the method, whether the parser knows the
    // method or not (then the line is read to its end first).
    {"HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
    {"method served nowhere in version 2", "PUT / HTTP/2.0\r\n" + kHost + "\r\n", 505},
    {"unknown method in version 3", "FOO / HTTP/3.0\r\n" + kHost + "\r\n", 505},
    {"unknown method with a version that is not one", "FOO / HTTP/2.0x\r\n" + kHost + "\r\n", 501},
    {"unknown method on a line that does not end", "FOO /" + std::string(200, 'a'), 501},
    // Another protocol's greeting is answered without waiting for a line feed.
    {"a TLS client hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 501},
    {"a method that is no token", std::string("FO\x01O / HTTP/2.0\r\n"), 501},
    {"target too long", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n" + kHost + "\r\n", 414},
    {"field too long", "GET / HTTP/1.1\r\n" + kHost + "X: " + std::string(40, 'v') + "\r\n\r\n", 431},
    {"too many fields", "GET / HTTP/1.1\r\n" + kHost + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431},
    {"field line without a colon", "GET / HTTP/1.1\r\n" + kHost + "NoColon\r\n\r\n", 400},
    {"bad chunk size", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
    {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n", 19) + kHost + "\r\n", 400},
    {"space in the target", "GET /a b HTTP/1.1\r\n" + kHost + "\r\n", 400},
    {"tab in the target", "GET /a\tb HTTP/1.1\r\n" + kHost + "\r\n", 400},
    {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
    {"two Host fields", "GET / HTTP/1.1\r\n" + kHost + kHost + "\r\n", 400},
    {"upgrade in HTTP/1.0",
     "GET /v1/stream HTTP/1.0\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 400},
    {"Content-Length with Transfer-Encoding",
     "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
    {"body above the limit", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 11\r\n\r\n", 413},
    {"chunked body above the limit",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n", 413},
    {"Host with a port", "GET / HTTP/1.1\r\nHost: example.org:8080\r\n\r\n", 0},
    {"Host as an IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 0},
    {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0},
    {"Host with percent-encoding and trailing whitespace", "GET / HTTP/1.1\r\nHost: a%2Db \r\n\r\n", 0},
    {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
    {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
    {"Host with user information", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
    {"Host with a port that is not a number", "GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400},
    {"Host with a bad percent-encoding", "GET / HTTP/1.1\r\nHost: a%zz\r\n\r\n", 400},
    {"Host with an open IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
    {"HTTP/1.0 Host with a space", "GET / HTTP/1.0\r\nHost: a b\r\n\r\n", 400},
    {"folded field line", "GET / HTTP/1.1\r\n" + kHost + "X: a\r\n b\r\n\r\n", 400},
    {"folded Host", "GET / HTTP/1.1\r\nHost: a\r\n\tb\r\n\r\n", 400},
    {"folded field line after bare line feeds", "GET / HTTP/1.1\n" + std::string("Host: a\n") + "X: a\n b\n\n", 400},
    {"folded field line after empty lines before the request",
     "\r\n\r\nGET / HTTP/1.1\r\n" + kHost + "X: a\r\n b\r\n\r\n", 400},
    {"a body with spaces after line ends", "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 4\r\n\r\n\r\n a", 0},
    {"HTTP/1.0 with Transfer-Encoding", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
    // Transfer-Encoding read as one list over all its field lines.
    {"chunked in capitals", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n", 0},
    {"chunked on two field lines",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     400},
    {"chunked named twice on one line",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked,Chunked\r\n\r\n0\r\n\r\n", 400},
    {"chunked not last", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
     400},
    {"gzip alone", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip\r\n\r\n", 400},
    {"gzip then chunked", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
    {"gzip and chunked on two field lines",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
    // Chunked framing the parser takes but a proxy in front may read otherwise.
    {"chunk data not followed by CRLF",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n", 400},
    {"chunk data followed by a bare line feed",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\n0\r\n\r\n", 400},
    {"an empty chunk with its data's CRLF missing",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n1\r\naX\r\n0\r\n\r\n", 400},
    {"a control byte in a chunk extension",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n2;a=\x01b\r\n{}\r\n0\r\n\r\n", 400},
    {"a DEL in the last chunk's extension",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0;a\x7F\r\n\r\n", 400},
    {"a folded trailer field line",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nT: 1\r\n 2\r\n\r\n", 400},
    {"a trailer field line folded with a tab",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n0\r\nT: 1\r\n\t2\r\n\r\n", 400},
    {"chunks of several sizes with trailers",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n1;x=\"a b\"\r\n\r\r\n8\r\n01234567\r\n0\r\nT: 1\r\nU: 2\r\n\r\n",
     0},
    // Empty list elements count for nothing (RFC 9110 5.6.1).
    {"chunked and an empty element", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked ,\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 0},
    {"an empty element and chunked", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: , chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 0},
    {"chunked among empty elements and tabs",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: ,\tchunked\t, ,\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 0},
    {"chunked twice among empty elements",
     "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked, ,chunked\r\n\r\n0\r\n\r\n", 400},
    {"gzip among empty elements", "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: ,gzip,, chunked\r\n\r\n0\r\n\r\n", 501},
    {"a comma in another field is left alone",
     "POST / HTTP/1.1\r\n" + kHost + "X-Transfer-Encoding: a, b\r\nContent-Length: 2\r\n\r\nab", 0},
    // RFC 3986: bytes above 0x7F are percent-encoded in a target.
    {"a byte above 0x7F in the target", "GET /v1/model\xffzoo HTTP/1.1\r\n" + kHost + "\r\n", 400},
    {"a UTF-8 character in the target", "GET /v1/mod\xc3\xa9l HTTP/1.1\r\n" + kHost + "\r\n", 400},
    {"a percent-encoded byte in the target", "GET /v1/model%FFzoo HTTP/1.1\r\n" + kHost + "\r\n", 0},
    {"fault in a request behind a good one",
     "GET /a HTTP/1.1\r\n" + kHost + "\r\nGET /b HTTP/1.1\r\n" + kHost + "Bad : 1\r\n\r\n", 400},
};

TEST(HttpRequestCheck, EachFaultGetsItsStatusWholeOrByteByByte)
{
    // The status must not depend on how the network cuts the stream. Single bytes put a cut at
    // every position, and pieces of 7 put cuts inside names and line ends while still bringing
    // several bytes at once.
    for (const Case& c : kCases) {
        EXPECT_EQ(refusalOf(c.bytes, c.bytes.size()), c.status) << c.name;
        EXPECT_EQ(refusalOf(c.bytes, 1), c.status) << c.name << " (byte by byte)";
        EXPECT_EQ(refusalOf(c.bytes, 7), c.status) << c.name << " (in pieces of 7)";
    }
}

// First a fault between two good requests in one stream, then a good request given to a check that
// has already refused.
TEST(HttpRequestCheck, ARefusalIsAClosingAnswerAndNothingPassesAfterIt)
{
    std::string answer;
    size_t passed = 0;
    const std::string good = "GET /a HTTP/1.1\r\n" + kHost + "\r\n";
    // The first request passes in the first call, and the second call starts at "BAD" and refuses.
    // The good request behind it is never reached, so the passed count stays at one request.
    ASSERT_EQ(refusalOf(good + "BAD / HTTP/1.1\r\n\r\n" + good, 4096, &passed, &answer), 501);
    EXPECT_EQ(passed, good.size());
    // Searching backwards from position 0 can match only at the start, which makes this a test of
    // the prefix.
    EXPECT_EQ(answer.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    // The four bytes skipped are the empty line that ends the head. The length announced is then
    // compared with the body really there, since a client reading by Content-Length would hang or
    // cut the text if they differed.
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_NE(body.find("\"success\":false"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << answer;

    HttpRequestCheck check(smallLimits());
    const std::string bad = "GET / HTTP/1.1\r\nX : 1\r\n\r\n";
    EXPECT_TRUE(inspected(check, bad).refused);
    // The refusal belongs to the connection and not to the request: after it the place where a
    // next request starts can't be relied on, so even faultless bytes are refused and none of them
    // pass.
    const auto again = inspected(check, good);
    EXPECT_TRUE(again.refused);
    EXPECT_EQ(again.passed, 0u);
}

// A client doesn't expect a body after the answer to HEAD, whatever Content-Length says, and would
// take one for the start of the next answer. The length itself may stay. The method is known here
// although the fault lies in the target behind it.
TEST(HttpRequestCheck, TheRefusalOfAHeadRequestHasNoBody)
{
    std::string answer;
    ASSERT_EQ(refusalOf("HEAD /" + std::string(100, 'a') + " HTTP/1.1\r\n" + kHost + "\r\n", 4096, nullptr, &answer),
              414);
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "");
    EXPECT_NE(answer.find("Content-Length: "), std::string::npos);
}

TEST(HttpRequestCheck, OneRequestPassesAtATime)
{
    HttpRequestCheck check(smallLimits());
    const std::string first = "GET /a HTTP/1.1\r\n" + kHost + "\r\n";
    const std::string second = "POST /b HTTP/1.1\r\n" + kHost + "Content-Length: 2\r\n\r\nxy";
    const std::string both = first + second;
    // Both requests are offered at once, but the verdict stops at the end of the first. The caller
    // has to offer the rest again, as the next call does.
    auto verdict = inspected(check, both);
    EXPECT_FALSE(verdict.refused);
    EXPECT_EQ(verdict.passed, first.size());
    verdict = inspected(check, second);
    EXPECT_FALSE(verdict.refused);
    // The second request passes whole, head and body together, because its two bytes of body came
    // with it.
    EXPECT_EQ(verdict.passed, second.size());
}

TEST(HttpRequestCheck, ContinueIsDueOnlyWhileTheBodyIsToCome)
{
    struct ContinueCase {
        const char* name;
        std::string head;
        bool due;
    };
    const std::string expect = "Expect: 100-continue\r\n";
    // The chunked row also shows how the value is compared: extra spaces around it and the capital
    // C make no difference. In the rows that are not due, there is no body to wait for, HTTP/1.0
    // has no interim answers, the expectation is another one, or the request is refused for its 11
    // bytes.
    const ContinueCase cases[] = {
        {"sized body", "POST / HTTP/1.1\r\n" + kHost + expect + "Content-Length: 2\r\n\r\n", true},
        {"chunked body", "POST / HTTP/1.1\r\n" + kHost + "Expect:  100-Continue \r\nTransfer-Encoding: chunked\r\n\r\n",
         true},
        {"no body", "POST / HTTP/1.1\r\n" + kHost + expect + "Content-Length: 0\r\n\r\n", false},
        {"HTTP/1.0", "POST / HTTP/1.0\r\n" + expect + "Content-Length: 2\r\n\r\n", false},
        {"other expectation", "POST / HTTP/1.1\r\n" + kHost + "Expect: other\r\nContent-Length: 2\r\n\r\n", false},
        {"body above the limit", "POST / HTTP/1.1\r\n" + kHost + expect + "Content-Length: 11\r\n\r\n", false},
    };
    for (const ContinueCase& c : cases) {
        HttpRequestCheck check(smallLimits());
        const auto verdict = inspected(check, c.head);
        // The whole answer is compared, not just whether there is one: the body above the limit
        // gets an answer too, but a refusal.
        EXPECT_EQ(verdict.answer == "HTTP/1.1 100 Continue\r\n\r\n", c.due) << c.name << ": " << verdict.answer;
    }
    // The body came with the head: nothing to wait for.
    HttpRequestCheck check(smallLimits());
    const std::string whole = "POST / HTTP/1.1\r\n" + kHost + expect + "Content-Length: 2\r\n\r\nab";
    EXPECT_EQ(inspected(check, whole).answer, "");
}

// The library gets a Transfer-Encoding list with its empty elements as
// spaces, which its parser reads as chunked.
TEST(HttpRequestCheck, TheCommasOfATransferEncodingListGoOnAsSpaces)
{
    // Calls inspect directly instead of through inspected, because the rewriting happens in the
    // caller's buffer and is what this test looks at.
    HttpRequestCheck check(smallLimits());
    std::string bytes = "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: ,chunked\t,\r\nX: a,b\r\n\r\n0\r\n\r\n";
    const auto verdict = check.inspect(bytes.data(), bytes.size());
    ASSERT_FALSE(verdict.refused) << verdict.reason;
    // Each replaced byte becomes exactly one space, so the size stays the same and the counts of
    // passed bytes still fit the buffer.
    EXPECT_EQ(verdict.passed, bytes.size());
    // The list ",chunked" with a tab and a comma behind it becomes one space, the word and two
    // spaces, so the tab is replaced as well. The comma in X stays, as only Transfer-Encoding is
    // rewritten.
    EXPECT_NE(bytes.find("Transfer-Encoding:  chunked  \r\nX: a,b\r\n"), std::string::npos) << bytes;
}

// A body of known length is announced with what is still to come of it (its
// room is taken before it is read). A request counts every byte of it as the
// budget does (head, chunk framing and body, twice each): one that would hold
// more than it may is refused at its length, a chunked one once it has grown
// past that.
TEST(HttpRequestCheck, ABodyIsAnnouncedAndARequestAboveWhatItMayHoldRefused)
{
    // This head has 55 bytes, so the limit set from it below is 2 * (55 + 6) = 122.
    const std::string sized_head = "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 6\r\n\r\n";
    HttpRequestCheck::Limits limits = smallLimits();
    limits.max_request_held = 2 * (sized_head.size() + 6);  // the head and six bytes of body
    {
        // The request comes to exactly the limit and is taken. Of its six bytes of body two come
        // with the head, which leaves 4, then three more leave 1, and the last leaves 0.
        HttpRequestCheck check(limits);
        auto verdict = inspected(check, sized_head + "ab");
        ASSERT_FALSE(verdict.refused) << verdict.reason;
        EXPECT_EQ(verdict.body_to_come, 4u);
        verdict = inspected(check, "cde");
        EXPECT_EQ(verdict.body_to_come, 1u);
        verdict = inspected(check, "f");
        EXPECT_FALSE(verdict.refused);
        EXPECT_EQ(verdict.body_to_come, 0u);
    }
    {
        // Six bytes of body would fit by themselves: the head's count with them.
        HttpRequestCheck check(limits);
        // Lowers the limit of a check already built, from 122 to 121. The same request is now one
        // too many and is refused at its head, before a byte of body has come.
        check.heldLimitSet(limits.max_request_held - 1);
        const auto verdict = inspected(check, sized_head);
        EXPECT_EQ(verdict.status, 413);
        EXPECT_NE(verdict.reason.find("KZ_SERVER_MAX_HELD_BYTES_PER_PEER"), std::string::npos) << verdict.reason;
    }
    {
        HttpRequestCheck check(limits);
        // The head is as long as before, since 7 is also a single digit, but the count is now 2 *
        // (55 + 7) = 124. The limit of 10 bytes of body isn't what refuses it.
        const auto verdict = inspected(check, "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 7\r\n\r\n");
        EXPECT_EQ(verdict.status, 413);
    }
    // The head has 64 bytes and the first chunk 9 with its framing, so the limit becomes 2 * (64 +
    // 9) = 146.
    const std::string chunked_head = "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string first = "4\r\nabcd\r\n";
    // The framing counts too: the same four bytes of body in two chunks hold more.
    limits.max_request_held = 2 * (chunked_head.size() + first.size());
    // Counting has to come out the same for single bytes and for one piece: a byte held over
    // between calls must not be counted again.
    for (size_t piece : {size_t(1), size_t(4096)}) {
        SCOPED_TRACE(piece);
        HttpRequestCheck check(limits);
        const std::string within = chunked_head + first;
        for (size_t at = 0; at < within.size(); at += piece) {
            std::string bytes = within.substr(at, piece);
            // Reaching the limit exactly is allowed, so no step up to the end of the first chunk
            // may be refused.
            ASSERT_FALSE(check.inspect(bytes.data(), bytes.size()).refused) << at;
        }
        // A chunked body gives no length beforehand, so the refusal comes only as the next chunk
        // arrives. The body would be five bytes, well under its own limit of 10.
        const auto verdict = inspected(check, "1\r\ne\r\n0\r\n\r\n");
        EXPECT_EQ(verdict.status, 413);
        EXPECT_EQ(verdict.body_to_come, 0u);
        HttpRequestCheck split(limits);
        // Two chunks of two bytes take 14 bytes with their framing where one chunk of four takes
        // 9, so the count is at least 2 * (64 + 14) = 156, above 146.
        EXPECT_EQ(inspected(split, chunked_head + "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n").status, 413);
    }
}

// After the upgrade the connection carries WebSocket frames, which would make no sense as a
// request line. The check has to stop reading HTTP at exactly the end of the upgrade's head.
TEST(HttpRequestCheck, BytesAfterAnUpgradeRequestAreNotLookedAt)
{
    HttpRequestCheck check(smallLimits());
    const std::string upgrade =
        "GET /v1/stream HTTP/1.1\r\n" + kHost + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    const std::string frames = "\x81\x85\x01\x02\x03\x04garbage";
    const std::string both = upgrade + frames;
    auto verdict = inspected(check, both);
    ASSERT_FALSE(verdict.refused);
    // The frames that came along are not passed in the same verdict, so the library gets the
    // upgrade request by itself first.
    EXPECT_EQ(verdict.passed, upgrade.size());
    verdict = inspected(check, frames);
    EXPECT_FALSE(verdict.refused);
    // Offered again, the frames pass whole and without a request for more, although they hold no
    // line end that a request line would need.
    EXPECT_EQ(verdict.passed, frames.size());
}

}  // namespace
