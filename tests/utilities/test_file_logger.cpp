/*
 * Checks the log file that the process writes through its single FileLogger: when it is created,
 * how texts are cut, how it is cleared and what a failed opening means. The tests write with
 * _log() or through KZ_ERROR_ADD, then read the whole file back by the path the logger reports.
 * The file is opened by the first write and not by fetching the logger, so a test can still
 * prepare the directory beforehand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_file_logger.h"
#include "Utilities/kz_file_utilities.h"

namespace fs = std::filesystem;

namespace {

// Each test runs in its own process with a fresh HOME (see the shared test
// main), so the process-wide logger starts unopened in every test.

std::string tracesDir()
{
    return KZ::FileHelper::appdata_kz_dir() + "traces/";
}

std::string readLog()
{
    return KZ::FileHelper::file2string(KZ::FileLogger::get_FileLogger().filePath());
}

TEST(FileLogger, FirstWriteCreatesFileWithStartLine)
{
    auto& logger = KZ::FileLogger::get_FileLogger();
    ASSERT_TRUE(logger._log("hello %d\n", 42));
    EXPECT_EQ(logger.filePath(), tracesDir() + "kz_log.test_utilities.txt");
    const std::string content = readLog();
    // The day of the month is padded with a space when it has one digit, hence "[ \\d]\\d".
    const std::regex start("^Started: \\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n -{40}\nhello 42\n$");
    EXPECT_TRUE(std::regex_match(content, start)) << content;
}

// The first text just fits; the second loses 953 of its 3000 characters. Finding both runs side by
// side also shows that _log adds no newline of its own.
TEST(FileLogger, LongTextIsCutAt2047Characters)
{
    auto& logger = KZ::FileLogger::get_FileLogger();
    ASSERT_TRUE(logger._log("%s", std::string(2047, 'a').c_str()));
    ASSERT_TRUE(logger._log("%s", std::string(3000, 'b').c_str()));
    const std::string content = readLog();
    EXPECT_NE(content.find(std::string(2047, 'a') + std::string(2047, 'b')), std::string::npos);
    EXPECT_EQ(content.find(std::string(2048, 'b')), std::string::npos);
}

// The result is false here as well as after a failed opening, so it does not tell the two apart.
TEST(FileLogger, EmptyTextWritesNothing)
{
    auto& logger = KZ::FileLogger::get_FileLogger();
    EXPECT_FALSE(logger._log("%s", ""));
}

TEST(FileLogger, ClearStartsNewFileAndKeepsBackup)
{
    auto& logger = KZ::FileLogger::get_FileLogger();
    ASSERT_TRUE(logger._log("first\n"));
    ASSERT_TRUE(logger.clear());
    ASSERT_TRUE(logger._log("second\n"));
    // The plain name again, not a numbered one: clear() has left the name free for the next
    // opening.
    EXPECT_EQ(logger.filePath(), tracesDir() + "kz_log.test_utilities.txt");
    EXPECT_EQ(readLog().find("first"), std::string::npos);
    EXPECT_NE(KZ::FileHelper::file2string(tracesDir() + "kz_log.test_utilities.bak").find("first"), std::string::npos);
}

TEST(FileLogger, UnwritableDirectoryFailsQuietlyAndErrorsStillThrow)
{
    // A regular file where the traces directory should be: the log cannot open.
    const std::string traces = KZ::FileHelper::appdata_kz_dir() + "traces";
    std::ofstream(traces) << "not a directory";

    auto& logger = KZ::FileLogger::get_FileLogger();
    EXPECT_FALSE(logger._log("lost\n"));
    // With the obstacle gone a second opening could succeed, so the next call would show a retry
    // by returning true or by creating the directory.
    fs::remove(traces);
    EXPECT_FALSE(logger._log("not retried\n"));  // a failed opening is not retried
    EXPECT_FALSE(fs::exists(traces));

    // The report goes to the log as well, and a log that cannot be written must not replace or
    // swallow the exception.
    try {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_OPERATION_FAILED, "the real error");
        ADD_FAILURE() << "no error";
    } catch (const KZException& e) {
        EXPECT_NE(std::string(e.what()).find("the real error"), std::string::npos);
    }
}

TEST(FileLogger, ErrorsAreLoggedWithTimeLine)
{
    try {
        KZ_ERROR_ADD(KZ::ERROR, KZ::ERR_TIMEOUT, "logged error");
    } catch (const KZException&) {
    }
    const std::string content = readLog();
    // The line number and the function text are left open, since the first changes with edits to
    // this test and the second with the compiler.
    const std::regex entry("\n\\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n\\[ERROR\\]Timeout detected\nlogged error\n"
                           "test_file_logger.cpp: \\d+ \\[.*\\]\n");
    EXPECT_TRUE(std::regex_search(content, entry)) << content;
}

}  // namespace
