// The tracing facility with a caller's stream: posting from threads, the
// writer's bookkeeping (labels, nesting, durations, statistics), full rings.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <streambuf>

#include "tests/tracing/tracing_test_helpers.h"

using KZTrace::TracingFacility;
using kztracetest::splitLines;
using kztracetest::StreamFacility;

namespace {

// "[secs.usec :delta] LL [level] <?><indent><marker> name[: message][  <-- d usec]"
const std::regex kLine(R"(^([\[*])\s*(\d+)\.(\d{6}\.\d) :\s*(\d+\.\d)\] ([A-Z]{2}) \[(\d)\] (\??)( *)([/\\-]) (\S+?)(: (.*?))?(  <-- (\d+\.\d) usec)?$)");

struct ParsedLine {
    bool waited;
    std::string label;
    unsigned level;
    bool unmatched;
    size_t indent;
    char marker;
    std::string name;
    std::string message;
    bool has_duration;
    double delta_us;
};

std::vector<ParsedLine> parseLines(const std::string& text)
{
    std::vector<ParsedLine> parsed;
    for (const auto& line : splitLines(text)) {
        std::smatch m;
        if (!std::regex_match(line, m, kLine)) {
            continue;  // header, drop notes, statistics
        }
        parsed.push_back(ParsedLine{m[1] == "*", m[5], static_cast<unsigned>(std::stoul(m[6])), m[7] == "?",
                                    static_cast<size_t>(m[8].length()), m[9].str()[0], m[10], m[12], m[13].matched,
                                    std::stod(m[4])});
    }
    return parsed;
}

}  // namespace

// As a scope traced while the process exits: its end posts through the
// pointer taken at its start, after the facility was destroyed. The storage
// stays, as a static object's does.
TEST(TracingFacility, APointerKeptPastTheFacilitysEndPostsNothing)
{
    std::ostringstream out;
    alignas(TracingFacility) static unsigned char storage[sizeof(TracingFacility)];
    TracingFacility* const facility = new (storage) TracingFacility(64, 4096, &out);
    facility->traceDo(TracingFacility::Point, "before_the_end", 0, nullptr, 0);
    facility->~TracingFacility();
    const std::string written = out.str();
    EXPECT_NE(written.find("before_the_end"), std::string::npos) << written;

    facility->traceDo(TracingFacility::Point, "after_the_end", 0, "late", 0);
    facility->tracePrintfDo(TracingFacility::Point, "after_the_end", 0, "%s", "late");
    EXPECT_EQ(out.str(), written);
}

TEST(TracingFacility, PointsFromSeveralThreadsAtEveryLevel)
{
    StreamFacility trace;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&trace, t] {
            for (int i = 0; i < kPerThread; ++i) {
                trace.facility->tracePrintfDo(TracingFacility::Point, "Test::point", static_cast<unsigned>(i % 4),
                                              "t%d i%d", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto lines = parseLines(trace.finish());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));

    std::set<std::string> labels;
    std::map<std::string, std::string> label_of_thread;
    std::map<std::string, int> next_index;
    for (const auto& line : lines) {
        EXPECT_EQ(line.name, "Test::point");
        EXPECT_EQ(line.marker, '-');
        const std::string thread_tag = line.message.substr(0, line.message.find(' '));
        const int index = std::stoi(line.message.substr(line.message.find(" i") + 2));
        EXPECT_EQ(line.level, static_cast<unsigned>(index % 4));
        // Each thread's records keep their order and one label.
        EXPECT_EQ(index, next_index[thread_tag]++) << line.message;
        auto known = label_of_thread.emplace(thread_tag, line.label).first;
        EXPECT_EQ(known->second, line.label);
        labels.insert(line.label);
    }
    EXPECT_EQ(labels, (std::set<std::string>{"AA", "AB", "AC", "AD"}));
}

TEST(TracingFacility, ThreadLabelsInOrderOfFirstAppearance)
{
    StreamFacility trace;
    // The threads post one after another and all stay alive until the end,
    // so that no two of them share a thread identifier.
    std::atomic<int> turn{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 28; ++t) {
        threads.emplace_back([&, t] {
            while (turn.load() != t) {
                std::this_thread::yield();
            }
            trace.facility->traceDo(TracingFacility::Point, "Test::t", 1, nullptr, 0);
            turn.store(t + 1);
            while (!done.load()) {
                std::this_thread::yield();
            }
        });
    }
    while (turn.load() != 28) {
        std::this_thread::yield();
    }
    done.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    const auto lines = parseLines(trace.finish());
    ASSERT_EQ(lines.size(), 28u);
    EXPECT_EQ(lines[0].label, "AA");
    EXPECT_EQ(lines[1].label, "AB");
    EXPECT_EQ(lines[25].label, "AZ");
    EXPECT_EQ(lines[26].label, "BA");
    EXPECT_EQ(lines[27].label, "BB");
    EXPECT_DOUBLE_EQ(lines[0].delta_us, 0.0) << "a thread's first record has no delta";
}

TEST(TracingFacility, NestingIndentationAndDurations)
{
    StreamFacility trace;
    TracingFacility& f = *trace.facility;
    f.traceDo(TracingFacility::ScopeEntry, "Outer", 1, nullptr, 0);
    f.traceDo(TracingFacility::ScopeEntry, "Inner", 1, nullptr, 0);
    f.traceDo(TracingFacility::Point, "Inside", 1, "msg", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    f.traceDo(TracingFacility::ScopeExit, "Inner", 1, nullptr, 0);
    f.traceDo(TracingFacility::ScopeExit, "NotOpen", 1, nullptr, 0);
    f.traceDo(TracingFacility::ScopeExit, "Outer", 1, nullptr, 0);
    f.traceDo(TracingFacility::ScopeExit, "Outer", 1, nullptr, 0);
    const auto lines = parseLines(trace.finish());
    ASSERT_EQ(lines.size(), 7u);

    struct Expected {
        char marker;
        size_t indent;
        bool unmatched;
        bool duration;
    };
    const Expected expected[] = {
        {'/', 0, false, false}, {'/', 1, false, false}, {'-', 2, false, false}, {'\\', 1, false, true},
        {'\\', 0, true, false}, {'\\', 0, false, true}, {'\\', 0, true, false},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].marker, expected[i].marker) << i;
        EXPECT_EQ(lines[i].indent, expected[i].indent) << i;
        EXPECT_EQ(lines[i].unmatched, expected[i].unmatched) << i;
        EXPECT_EQ(lines[i].has_duration, expected[i].duration) << i;
    }
    EXPECT_EQ(lines[2].message, "msg");
}

TEST(TracingFacility, DurationMeasuresTheScope)
{
    StreamFacility trace;
    trace.facility->traceDo(TracingFacility::ScopeEntry, "Sleep", 1, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    trace.facility->traceDo(TracingFacility::ScopeExit, "Sleep", 1, nullptr, 0);
    const std::string text = trace.finish();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\\ Sleep  <-- (\d+\.\d) usec)"))) << text;
    const double micros = std::stod(m[1]);
    EXPECT_GE(micros, 20000.0);
    EXPECT_LT(micros, 5000000.0);
}

TEST(TracingFacility, StatisticsBlockWhenTheWriterEnds)
{
    kztracetest::FreshHome home;
    home.writeConfig("__TraceStatisticsEnable=yes\n");
    StreamFacility trace;
    trace.facility->groups().loadConfig();
    static const char* const kScope = "Stats::scope";
    for (int i = 0; i < 3; ++i) {
        trace.facility->traceDo(TracingFacility::ScopeEntry, kScope, 1, nullptr, 0);
        trace.facility->traceDo(TracingFacility::ScopeExit, kScope, 1, nullptr, 0);
    }
    const std::string text = trace.finish();
    EXPECT_EQ(text.find("Started:"), std::string::npos) << "a caller's stream gets no header";
    EXPECT_EQ(text.find("end of trace"), std::string::npos) << "nor a footer";
    const auto block = text.find("\n--------------Statistics--------------\n\n");
    ASSERT_NE(block, std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text.substr(block),
                                  std::regex(R"(Stats::scope = \[\d+\.\d < \d+\.\d/3 < \d+\.\d\] usec\n)")))
        << text;
}

TEST(TracingFacility, NoStatisticsWithoutTheSwitch)
{
    kztracetest::FreshHome home;
    StreamFacility trace;
    trace.facility->traceDo(TracingFacility::ScopeEntry, "S", 1, nullptr, 0);
    trace.facility->traceDo(TracingFacility::ScopeExit, "S", 1, nullptr, 0);
    EXPECT_EQ(trace.finish().find("Statistics"), std::string::npos);
}

TEST(TracingFacility, WrappingMessagesArePrintedWholeAndWaitersAreMarked)
{
    // 4 records (3 usable) and 64 text bytes: producers must wait for the
    // writer, and messages wrap around the end of the text ring.
    StreamFacility trace(4, 64);
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
        sent.push_back("message-" + std::to_string(i) + "-" + std::string(static_cast<size_t>(i % 13), 'x'));
        trace.facility->tracePrintfDo(TracingFacility::Point, "Wrap", 1, "%s", sent.back().c_str());
    }
    EXPECT_EQ(trace.facility->droppedRecordCount(), 0u) << "a live writer frees space; nothing is dropped";
    const auto lines = parseLines(trace.finish());
    ASSERT_EQ(lines.size(), sent.size());
    bool some_waited = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].message, sent[i]);
        some_waited = some_waited || lines[i].waited;
    }
    EXPECT_TRUE(some_waited) << "a producer that waited for ring space marks its line with '*'";
}

TEST(TracingFacility, LongMessageIsCutTo2047Characters)
{
    StreamFacility trace;
    const std::string big(3000, 'q');
    trace.facility->tracePrintfDo(TracingFacility::Point, "Big", 1, "%s", big.c_str());
    trace.facility->tracePrintfDo(TracingFacility::Point, "After", 1, "%s", "next");
    const auto lines = parseLines(trace.finish());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].message, "next") << "text accounting stays right after a cut message";
    EXPECT_EQ(lines[0].message.find_first_not_of('q'), std::string::npos);
}

TEST(TracingFacility, EmbeddedTerminatorDoesNotDisturbLaterMessages)
{
    StreamFacility trace(100, 64);
    for (int i = 0; i < 20; ++i) {
        trace.facility->tracePrintfDo(TracingFacility::Point, "Nul", 1, "a%cb%d", 0, i);
        trace.facility->tracePrintfDo(TracingFacility::Point, "Plain", 1, "plain%d", i);
    }
    const auto lines = parseLines(trace.finish());
    ASSERT_EQ(lines.size(), 40u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(lines[static_cast<size_t>(2 * i)].message, "a");
        EXPECT_EQ(lines[static_cast<size_t>(2 * i + 1)].message, "plain" + std::to_string(i));
    }
}

namespace {

// A facility whose writer can never be started.
class WriterlessFacility : public TracingFacility {
public:
    using TracingFacility::TracingFacility;
    void ensureThreadRuns() override {}
};

}  // namespace

TEST(TracingFacility, WithoutWriterProducersDropAndCountInsteadOfSpinning)
{
    std::ostringstream out;
    auto facility = std::make_unique<WriterlessFacility>(8, 256, &out);
    auto posting = std::async(std::launch::async, [&facility] {
        for (int i = 0; i < 20; ++i) {
            facility->traceDo(TracingFacility::Point, "Kept", 1, nullptr, 0);
            facility->tracePrintfDo(TracingFacility::Point, "Text", 1, "%d", i);
        }
    });
    ASSERT_EQ(posting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a producer spins";
    // 7 usable slots: everything else was dropped, and nothing was written yet.
    EXPECT_EQ(facility->droppedRecordCount(), 33u);
    EXPECT_TRUE(out.str().empty());

    // Destruction drains the ring on the destroying thread.
    facility.reset();
    const std::string text = out.str();
    EXPECT_EQ(parseLines(text).size(), 7u);
    EXPECT_NE(text.find("*** 33 trace record(s) dropped"), std::string::npos) << text;
}

namespace {

// A stream that blocks its writer until released: a writer that cannot make progress.
class BlockingBuf : public std::streambuf {
public:
    void release()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_released = true;
        m_cv.notify_all();
    }
    bool blocked() const { return m_blocked.load(); }
    std::string text()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_text;
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_blocked = !m_released;
        m_cv.wait(lock, [this] { return m_released; });
        m_blocked = false;
        m_text.append(s, static_cast<size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof()) {
            const char ch = static_cast<char>(c);
            xsputn(&ch, 1);
        }
        return c;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_released = false;
    std::atomic<bool> m_blocked{false};
    std::string m_text;
};

}  // namespace

TEST(TracingFacility, StalledWriterMakesProducersDropAfterTheLimit)
{
    BlockingBuf buf;
    std::ostream out(&buf);
    auto facility = std::make_unique<TracingFacility>(8, 1024, &out);

    // The first record wakes the writer (level 0), which then blocks writing it.
    facility->traceDo(TracingFacility::Point, "First", 0, nullptr, 0);
    ASSERT_TRUE(kztracetest::eventually([&buf] { return buf.blocked(); }));

    const auto start = std::chrono::steady_clock::now();
    auto posting = std::async(std::launch::async, [&facility] {
        for (int i = 0; i < 30; ++i) {
            facility->traceDo(TracingFacility::Point, "Stuck", 1, nullptr, 0);
        }
    });
    ASSERT_EQ(posting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a producer spins";
    const auto waited = std::chrono::steady_clock::now() - start;
    // The producers waited for the writer before giving up, but only once
    // for the whole stall.
    EXPECT_GE(waited, std::chrono::milliseconds(TracingFacility::stallLimitMs - 100));
    EXPECT_LT(waited, std::chrono::milliseconds(TracingFacility::stallLimitMs * 5));
    // "First" still holds one of the 7 usable slots.
    EXPECT_EQ(facility->droppedRecordCount(), 30u - 6u);

    // Once the writer moves again nothing more is dropped.
    buf.release();
    facility->flushAndWait();
    for (int i = 0; i < 20; ++i) {
        facility->traceDo(TracingFacility::Point, "Later", 1, nullptr, 0);
    }
    EXPECT_EQ(facility->droppedRecordCount(), 24u);
    facility.reset();
    const std::string text = buf.text();
    EXPECT_NE(text.find("*** 24 trace record(s) dropped"), std::string::npos);
    size_t later = 0;
    for (const auto& line : parseLines(text)) {
        later += line.name == "Later" ? 1 : 0;
    }
    EXPECT_EQ(later, 20u);
}

TEST(TracingFacility, JsonLinesOnStandardOutput)
{
    kztracetest::FreshHome home;
    home.writeConfig("__TraceToStdout=yes\n");
    testing::internal::CaptureStdout();
    {
        StreamFacility trace;
        trace.facility->groups().loadConfig();
        TracingFacility& f = *trace.facility;
        f.traceDo(TracingFacility::ScopeEntry, "J::scope", 1, nullptr, 0);
        f.tracePrintfDo(TracingFacility::Point, "J::object", 3, "%s", "{\"k\":[1,2]}");
        f.tracePrintfDo(TracingFacility::Point, "J::fake", 2, "%s", "{\"k\":}");
        f.traceDo(TracingFacility::ScopeExit, "J::scope", 0, nullptr, 0);
        trace.finish();
    }
    const auto lines = splitLines(testing::internal::GetCapturedStdout());
    std::vector<nlohmann::json> records;
    for (const auto& line : lines) {
        if (!line.empty() && line[0] == '{') {
            records.push_back(nlohmann::json::parse(line));
        }
    }
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]["message"], "J::scope");
    EXPECT_EQ(records[0]["body"], nlohmann::json::object());
    EXPECT_EQ(records[0]["thread"], "AA");
    EXPECT_EQ(records[1]["body"], (nlohmann::json{{"k", {1, 2}}}));
    EXPECT_EQ(records[1]["level"], "DEBUG");
    EXPECT_EQ(records[2]["details"], "{\"k\":}");
    EXPECT_EQ(records[3]["level"], "ERROR");
    EXPECT_TRUE(records[3].contains("duration_us"));
}

TEST(TracingFacility, FileSizeCapFromFreeSpace)
{
    const std::tuple<uintmax_t, bool, size_t> cases[] = {
        {500000000u, true, 50000000u},  {100000u, true, 16384u},      {163840u, true, 16384u},
        {2000000000u, true, 104857600u}, {1048576000u, true, 104857600u}, {0u, false, 104857600u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TracingFacility::fileSizeCapFor(std::get<0>(c), std::get<1>(c)), std::get<2>(c))
            << std::get<0>(c);
    }
}

TEST(TracingFacility, WriterThreadNameIsCutTo15Characters)
{
    StreamFacility trace;
    trace.facility->traceDo(TracingFacility::Point, "Start", 1, nullptr, 0);
    ASSERT_TRUE(trace.facility->writerRunning());
    bool found = false;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string comm = kztracetest::readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
            found = found || comm == "KZTracingFacili\n";
        }
        ::closedir(dir);
    }
    EXPECT_TRUE(found);
}

// A record keeps no text of its caller's: names and messages whose storage
// is overwritten and freed right after the trace call still come out as
// they were. The writer is kept from running (its lock is held) until the
// texts are gone, so it can only have read them afterwards.
TEST(TracingFacility, RecordsKeepTheirTextsWhenTheCallersStorageIsFreedBeforeTheWriterRuns)
{
    StreamFacility trace;
    TracingFacility& f = *trace.facility;
    f.traceDo(TracingFacility::Point, "Warm::up", 1, nullptr, 0);
    f.flushAndWait();

    struct Case {
        TracingFacility::TraceType type;
        std::string name;     // long enough to live on the heap
        std::string message;  // empty: none
        bool printf_form;
    };
    std::vector<Case> cases = {
        {TracingFacility::ScopeEntry, "Freed::scope_name_that_is_longer_than_any_inline_buffer", "", false},
        {TracingFacility::Point, "Freed::point_name_that_is_longer_than_any_inline_buffer", "", false},
        {TracingFacility::Point, "Freed::message_point_with_a_name_longer_than_inline", "a message made on the heap too", false},
        {TracingFacility::Point, "Freed::printf_point_with_a_name_longer_than_inline", "formatted 42", true},
        {TracingFacility::ScopeExit, "Freed::scope_name_that_is_longer_than_any_inline_buffer", "", false},
    };
    {
        const std::lock_guard<std::mutex> writer_held(f.m_mutex);
        for (const Case& c : cases) {
            auto name = std::make_unique<std::string>(c.name);
            auto message = std::make_unique<std::string>(c.message);
            if (c.printf_form) {
                f.tracePrintfDo(c.type, name->c_str(), 1, "%s", message->c_str());
            } else {
                f.traceDo(c.type, name->c_str(), 1, c.message.empty() ? nullptr : message->c_str(), 0);
            }
            std::fill(name->begin(), name->end(), 'x');
            std::fill(message->begin(), message->end(), 'x');
        }
    }
    const auto lines = parseLines(trace.finish());
    ASSERT_EQ(lines.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(lines[i + 1].name, cases[i].name) << i;
        EXPECT_EQ(lines[i + 1].message, cases[i].message) << i;
    }
    EXPECT_FALSE(lines.back().unmatched) << "the scope's exit matches its entry by the copied name";
    EXPECT_TRUE(lines.back().has_duration);
}
