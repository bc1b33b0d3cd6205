// The facility's own trace file: header, footer, wake-up, flush, size cap and
// rotation, reopen, and a file that cannot be opened.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/tracing/tracing_test_helpers.h"

using KZTrace::TracingFacility;
using KZTrace::TraceLevelVar;
using kztracetest::FreshHome;
using kztracetest::readFile;

namespace {

// Counts occurrences, overlapping ones included, because the search resumes one character after
// each hit: "aa" is found twice in "aaa". An empty search text matches at each position and at the
// end, so it gives the length plus one.
size_t countOf(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Only the last extension is replaced, so "kz_trace.x.txt" becomes "kz_trace.x.bak" in the same
// directory.
std::string backupOf(const std::string& path)
{
    return std::filesystem::path(path).replace_extension(".bak").string();
}

}  // namespace

TEST(TraceFile, HeaderLinesAndFooter)
{
    FreshHome home;
    home.writeConfig(
        "FileGroup=detailed\n"
        "__TraceStatisticsEnable=yes\n"
        "__TraceImmediateFlush=yes\n");
    // Held by pointer so that the test can destroy the facility at a chosen moment: the statistics
    // and the footer are expected only once it has gone.
    auto facility = std::make_unique<TracingFacility>(100, 1000, nullptr);
    // Both variables start at 0. Registration raises the first to detailed from the configuration,
    // while the second has no entry and stays off.
    TraceLevelVar group{0};
    TraceLevelVar silent{0};
    facility->groups().registerGroup(&group, "FileGroup");
    facility->groups().registerGroup(&silent, "SilentGroup");
    EXPECT_TRUE(facility->hasOwnFile());
    EXPECT_FALSE(facility->ownFileIsOpen()) << "nothing is opened before the first record";

    // An entry and an exit of the same name form one completed scope, which is what gives the
    // statistics section a line to print.
    facility->traceDo(TracingFacility::ScopeEntry, "File::scope", 2, nullptr, 0);
    facility->traceDo(TracingFacility::ScopeExit, "File::scope", 2, nullptr, 0);
    // The name has to be fetched before the reset below, since the facility is the only source of
    // it.
    const std::string path = facility->ownFileName();
    EXPECT_EQ(std::filesystem::path(path).parent_path().string() + "/", home.tracesDir());
    EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(),
                                 std::regex(R"(kz_trace\..+\.txt)")))
        << path;
    facility.reset();

    const std::string text = readFile(path);
    const std::string expected_header =
        "----------------------------------------\n"
        "Started: ";
    ASSERT_EQ(text.compare(0, expected_header.size(), expected_header), 0) << text;
    // Group names are padded so that the levels line up in a column. The spaces are part of the
    // expected text, so a change to the padding breaks this check and the similar ones in the
    // reopen test.
    EXPECT_NE(text.find("Enabled trace groups:\n  FileGroup                        = Detailed\n\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("SilentGroup"), std::string::npos) << "groups at None are not listed";
    EXPECT_NE(text.find("Trace statistics enabled\n"
                        "Immediate flush enabled (NOTE: this option degrades performance)\n"
                        "\n\nLine format:\n"
                        "[<Timestamp, us>:<delta, us] <thread ID> [<level>] <type> <name>: <message> <-- <duration, "
                        "usec>\n"
                        "* in first position means timing of this trace point is distorted by forced file flush\n\n"),
              std::string::npos)
        << text;
    // The exit record is marked with a slash, while an entry carries a backslash. The number in
    // brackets is the level passed to traceDo.
    EXPECT_NE(text.find("] AA [2] / File::scope\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n--------------Statistics--------------\n\nFile::scope = ["), std::string::npos) << text;
    // The pattern is tied to the end of the text, so nothing may follow the footer.
    EXPECT_TRUE(std::regex_search(text, std::regex("\nFinished: [A-Z][a-z]{2} .*\n\n--------------end of "
                                                   "trace--------------\n$")))
        << text;
}

TEST(TraceFile, NoGroupsListedAsNone)
{
    FreshHome home;
    auto facility = std::make_unique<TracingFacility>(100, 1000, nullptr);
    // The record goes straight to the facility without consulting a group's level, so it is
    // written although no group is enabled. It is also needed to get a file at all, because the
    // file is opened by the first record.
    facility->traceDo(TracingFacility::Point, "P", 1, nullptr, 0);
    const std::string path = facility->ownFileName();
    facility.reset();
    EXPECT_NE(readFile(path).find("Enabled trace groups:\n  <none>\n\n"), std::string::npos);
}

// Destruction must not open a file merely to write a footer. The check accepts either a traces
// directory that was never created or one that is empty.
TEST(TraceFile, FacilityThatNeverTracesCreatesNoFile)
{
    FreshHome home;
    { TracingFacility facility(100, 1000, nullptr); }
    EXPECT_FALSE(std::filesystem::exists(home.tracesDir()) && !std::filesystem::is_empty(home.tracesDir()));
}

TEST(TraceFile, WriterWakeUpTimes)
{
    // The writer appends from its own thread while the test reads, so the buffer has to be one
    // that locks around both.
    kztracetest::LockedStringBuf buf;
    std::ostream out(&buf);
    TracingFacility facility(100, 1000, &out);
    const auto written = [&buf](const char* name) { return buf.text().find(name) != std::string::npos; };

    // Without immediate flush, written within the writer's wake-up time of about a second.
    facility.traceDo(TracingFacility::Point, "Wake::detailed", 2, nullptr, 0);
    // The limit leaves ample room above the one-second wake-up. It is an ASSERT because the next
    // step depends on the writer having only just finished a batch.
    ASSERT_TRUE(kztracetest::eventually([&] { return written("Wake::detailed"); }, std::chrono::milliseconds(3000)));

    // Right after a batch the writer sleeps for up to a second; an
    // error-level point wakes it at once.
    facility.traceDo(TracingFacility::Point, "Wake::error", 0, nullptr, 0);
    // 600 ms is well below the sleep of about a second that has just begun, so an ordinary wake-up
    // would come too late to pass this check.
    EXPECT_TRUE(kztracetest::eventually([&] { return written("Wake::error"); }, std::chrono::milliseconds(600)));
}

TEST(TraceFile, ErrorLevelPointIsFlushedAtOnce)
{
    FreshHome home;
    TracingFacility facility(100, 1000, nullptr);
    facility.traceDo(TracingFacility::Point, "Flushed::error", 0, nullptr, 0);
    const std::string path = facility.ownFileName();
    // The file is read while the facility is still alive and without a call to flushAndWait, since
    // either destruction or an explicit flush could put the record on disk and hide a missing
    // immediate flush.
    EXPECT_TRUE(kztracetest::eventually([&] { return readFile(path).find("Flushed::error") != std::string::npos; },
                                        std::chrono::milliseconds(600)));
}

TEST(TraceFile, FlushWritesEverythingPosted)
{
    FreshHome home;
    TracingFacility facility(100, 1000, nullptr);
    for (int i = 0; i < 10; ++i) {
        facility.tracePrintfDo(TracingFacility::Point, "Flush", 3, "n=%d", i);
    }
    // Waits until the records posted so far are in the file, which is what allows reading it while
    // the facility is still running.
    facility.flushAndWait();
    const std::string text = readFile(facility.ownFileName());
    EXPECT_EQ(countOf(text, "] AA [3] - Flush: n="), 10u) << text;
}

TEST(TraceFile, SizeCapStartsAFreshFile)
{
    FreshHome home;
    TracingFacility facility(1000, 10000, nullptr);
    // The cap is low enough for the 100 lines below to exceed it together with the header.
    facility.fileSizeCapSet(4096);
    for (int i = 0; i < 100; ++i) {
        facility.tracePrintfDo(TracingFacility::Point, "Fill", 1, "line %03d", i);
    }
    facility.flushAndWait();
    // Remembered before the next record, because the backup's name derives from the file that was
    // current at this point.
    const std::string first_path = facility.ownFileName();

    // This record triggers the change of file. All 100 earlier lines are expected in the backup,
    // so the cap does not split them between two files, and only the new record lands in the fresh
    // one.
    facility.traceDo(TracingFacility::Point, "AfterCap", 1, nullptr, 0);
    facility.flushAndWait();
    const std::string path = facility.ownFileName();
    const std::string current = readFile(path);
    const std::string previous = readFile(backupOf(first_path));

    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // fresh file begins with its own header.
    EXPECT_EQ(current.rfind("----------------------------------------\nStarted: ", 0), 0u) << current;
    EXPECT_NE(current.find("AfterCap"), std::string::npos);
    EXPECT_EQ(current.find("Fill"), std::string::npos);
    EXPECT_EQ(countOf(previous, "Fill: line"), 100u);
    // The old file is finished with a footer before it is set aside.
    EXPECT_NE(previous.find("--------------end of trace--------------\n"), std::string::npos);
    EXPECT_EQ(previous.find("AfterCap"), std::string::npos);
}

TEST(TraceFile, ReopenShowsNewLevelsAndRestartsStatistics)
{
    FreshHome home;
    home.writeConfig("Grp=basic\n__TraceStatisticsEnable=yes\n");
    TracingFacility facility(100, 1000, nullptr);
    TraceLevelVar group{0};
    facility.groups().registerGroup(&group, "Grp");
    ASSERT_EQ(group.load(), 1u);

    facility.traceDo(TracingFacility::ScopeEntry, "Scope", 1, nullptr, 0);
    facility.traceDo(TracingFacility::ScopeExit, "Scope", 1, nullptr, 0);
    // Makes sure that the first scope is in the old file before the reopen, so the two files have
    // separate contents to compare.
    facility.flushAndWait();
    const std::string first_path = facility.ownFileName();

    // The levels change before the reopen, because the header lists them as they stand when the
    // file is opened. The lower-case name still reaches "Grp".
    facility.groups().traceGroupsApply({{"grp", 3}});
    facility.reopenAndWait();
    for (int i = 0; i < 2; ++i) {
        facility.traceDo(TracingFacility::ScopeEntry, "Scope", 1, nullptr, 0);
        facility.traceDo(TracingFacility::ScopeExit, "Scope", 1, nullptr, 0);
    }
    facility.flushAndWait();

    const std::string previous = readFile(backupOf(first_path));
    EXPECT_NE(previous.find("  Grp                              = Basic\n"), std::string::npos) << previous;
    // The 1 after the slash is the number of completed scopes, so the old file's statistics cover
    // the single scope traced before the reopen.
    EXPECT_TRUE(std::regex_search(previous, std::regex(R"(Scope = \[[0-9.]+ < [0-9.]+/1 < )"))) << previous;
    EXPECT_NE(previous.find("end of trace"), std::string::npos);

    const std::string current = readFile(facility.ownFileName());
    EXPECT_NE(current.find("  Grp                              = Full\n"), std::string::npos) << current;
    // Only the two entries made after the reopen appear here. The doubled backslash in the literal
    // is one character, the mark of a scope entry.
    EXPECT_EQ(countOf(current, "\\ Scope"), 2u);
}

// A plain file blocks the directory, so opening fails. The records must still be consumed, or a
// full queue would hold up or drop later ones, and each later record gives a new chance to open
// the file.
TEST(TraceFile, UnopenableFileStillConsumesRecordsAndIsRetried)
{
    FreshHome home;
    // A plain file where the traces directory should be.
    std::filesystem::create_directories(std::filesystem::path(home.tracesDir()).parent_path().parent_path());
    // tracesDir() ends in a slash, which cannot name a plain file, so the last character is cut
    // off. The same slash explains the two parent_path() calls: from "/h/traces/" the first gives
    // "/h/traces" and the second "/h".
    const std::string traces = home.tracesDir().substr(0, home.tracesDir().size() - 1);
    // The temporary stream closes at the end of the statement, so the obstacle is in place before
    // the facility exists.
    std::ofstream(traces) << "in the way";

    TracingFacility facility(8, 256, nullptr);
    for (int i = 0; i < 50; ++i) {
        facility.tracePrintfDo(TracingFacility::Point, "Lost", 1, "%d", i);
    }
    facility.flushAndWait();
    EXPECT_EQ(facility.droppedRecordCount(), 0u) << "records are consumed though no file is open";
    EXPECT_FALSE(facility.ownFileIsOpen());

    std::filesystem::remove(traces);
    // With the obstacle gone, one further record is enough to create the directory and open the
    // file; no explicit reopen is needed.
    facility.traceDo(TracingFacility::Point, "Found", 1, nullptr, 0);
    facility.flushAndWait();
    ASSERT_TRUE(facility.ownFileIsOpen());
    const std::string text = readFile(facility.ownFileName());
    EXPECT_NE(text.find("Found"), std::string::npos);
    // Records consumed during the failure are gone for good and are not replayed into the new
    // file.
    EXPECT_EQ(text.find("Lost"), std::string::npos);
}
