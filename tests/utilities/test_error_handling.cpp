/*
 * Checks how a report becomes text, is thrown and is recorded. raise() calls errorAdd and hands
 * back the exception it throws, so the table-driven tests compare that exception with a whole
 * expected text, and the collection tests compare it with the record stored last. The shared
 * collection from get_error_collection() is compared with its own earlier state, while tests of
 * its bound and of odd types fill a local one. The last test ends a process while a thread in it
 * is still reporting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "Utilities/kz_error_handling.h"

namespace {

using namespace KZ;
using namespace KZ::ErrorHandling;

// The file, line and function are fixed, so each text ends with the same location line, kLoc. The
// exception is copied out of the handler; if errorAdd came back normally, the test is marked as
// failed and a placeholder is returned so that the caller can still finish.
KZException raise(ErrorType type, KZErrorID id, const std::string& message, const std::string& preceding = "")
{
    try {
        errorAdd("Core/kz_example.cpp", "647", "static void KZ::Example::run(int)", type, id, message, preceding);
    } catch (const KZException& e) {
        return e;
    }
    ADD_FAILURE() << "errorAdd returned";
    return KZException("", ERR_NONE, WARNING);
}

struct TextCase {
    ErrorType type;
    KZErrorID id;
    std::string message;
    std::string preceding;
    std::string expected;
};

class ErrorTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorTextTest, ComposesPrefixIdMessageAndLocation)
{
    const TextCase& c = GetParam();
    const KZException e = raise(c.type, c.id, c.message, c.preceding);
    // expected is a std::string, so this compares characters and not pointers.
    EXPECT_EQ(e.what(), c.expected);
    EXPECT_EQ(e.id(), c.id);
    EXPECT_EQ(e.type(), c.type);
}

// What is left of the arguments in raise(): the directory "Core/", the words "static void" and the
// parameter list "(int)" are gone.
const std::string kLoc = "kz_example.cpp: 647 [KZ::Example::run]\n";

// An id without a text (36) leaves an empty string after the tag, and a type outside the known
// ones (7) leaves out the tag itself. With a preceding text, that text comes first, then a line of
// three dots, then the new error. An empty message still takes up its line.
INSTANTIATE_TEST_SUITE_P(
    Texts, ErrorTextTest,
    ::testing::Values(TextCase{ERROR, ERR_FILE_NOT_FOUND, "no model", "", "[ERROR]File not found\nno model\n" + kLoc},
                      TextCase{WARNING, ERR_TIMEOUT, "slow", "", "[WARNING]Timeout detected\nslow\n" + kLoc},
                      TextCase{VALIDATION, ERR_INCORRECT_VALUE, "bad", "", "[VALIDATION]Incorrect value\nbad\n" + kLoc},
                      TextCase{CRITICAL, ERR_OS, "os", "", "[CRITICAL]OS error\nos\n" + kLoc},
                      TextCase{ERROR, ERR_OPERATION_FAILED, "", "", "[ERROR]Operation failed\n\n" + kLoc},
                      TextCase{ERROR, static_cast<KZErrorID>(36), "m", "", "[ERROR]\nm\n" + kLoc},
                      TextCase{static_cast<ErrorType>(7), ERR_NONE, "m", "", "Success\nm\n" + kLoc},
                      TextCase{ERROR, ERR_CONTINUED, "outer", "inner text\n",
                               "inner text\n...\n[ERROR]<continued>\nouter\n" + kLoc}),
    [](const auto& info) { return std::to_string(info.index); });

// EXPECT_STREQ tells a null pointer from an empty string, so the ids just outside the table, -1
// and 36, must give a real empty string that callers can print.
TEST(ErrorIdText, TableEdges)
{
    EXPECT_STREQ(code2str(ERR_NONE), "Success");
    EXPECT_STREQ(code2str(ERR_SUCCESS), "Success");
    EXPECT_STREQ(code2str(ERR_EXECUTION_FAILED), "Execution failed");
    EXPECT_STREQ(code2str(ERR_SIMULATED), "Simulated error (for tests)");
    EXPECT_STREQ(code2str(ERR_OS), "OS error");
    EXPECT_STREQ(code2str(static_cast<KZErrorID>(-1)), "");
    EXPECT_STREQ(code2str(static_cast<KZErrorID>(36)), "");
}

struct LocationCase {
    const char* file;
    const char* function;
    std::string expected;
};

class LocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LocationTest, FileNameAndFunctionName)
{
    const LocationCase& c = GetParam();
    EXPECT_EQ(location2str(c.file, "12", c.function), c.expected);
}

// The rows fit one rule: the name ends before the last "(" and starts after the last space in
// front of it. So the lambda keeps "(int)" but loses "()>", and "void KZ::h<std::map<int,
// int>>(int)" shrinks to "int>>", because the last space lies inside the template arguments. A
// file name ending in a slash leaves nothing before the colon.
INSTANTIATE_TEST_SUITE_P(
    Locations, LocationTest,
    ::testing::Values(
        LocationCase{"Utilities/kz_file_utilities.cpp",
                     "static std::string KZ::FileHelper::file2string(const string&, bool)",
                     "kz_file_utilities.cpp: 12 [KZ::FileHelper::file2string]"},
        LocationCase{"Core/x.cpp", "KZ::PostprocessClient::start_workers(int)::<lambda()>",
                     "x.cpp: 12 [KZ::PostprocessClient::start_workers(int)::<lambda]"},
        LocationCase{"plain.cpp", "main", "plain.cpp: 12 [main]"},
        LocationCase{"dir/", "void f()", ": 12 [f]"},
        LocationCase{"a.cpp", "T KZ::g(T) [with T = std::pair<int, int>]", "a.cpp: 12 [KZ::g]"},
        LocationCase{"a.cpp", "void KZ::h<std::map<int, int>>(int)", "a.cpp: 12 [int>>]"}),
    [](const auto& info) { return std::to_string(info.index); });

// The error is still thrown, as raise() demands; it just leaves no record and no trace in the
// highest type.
TEST(ErrorCollection, ValidationIsNotCollected)
{
    ErrorCollection& collection = get_error_collection();
    const size_t before = collection.records().size();
    const int32_t highest_before = collection.highestType();
    raise(VALIDATION, ERR_INCORRECT_VALUE, "validation only");
    EXPECT_EQ(collection.records().size(), before);
    EXPECT_EQ(collection.highestType(), highest_before);
}

TEST(ErrorCollection, CollectsCombinedTextAndRaisesHighestType)
{
    // CRITICAL is reported before WARNING, so that the second report could lower the highest type
    // if it were simply overwritten.
    const KZException e = raise(CRITICAL, ERR_CONTINUED, "outer", "inner\n");
    const auto records = get_error_collection().records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().text, e.what());
    EXPECT_EQ(records.back().type, CRITICAL);
    EXPECT_EQ(get_error_collection().highestType(), CRITICAL);
    raise(WARNING, ERR_TIMEOUT, "lower");
    EXPECT_EQ(get_error_collection().highestType(), CRITICAL);  // never decreases
}

TEST(ErrorCollection, BoundIsTestedBeforeAppend)
{
    ErrorCollection collection;
    // The add with i = 100 finds 100 records and is still appended, which gives 101. The next one
    // finds 101, so "0" is dropped before "101" goes in and the size stays at 101.
    for (int i = 0; i < 101; ++i) {
        collection.add({std::to_string(i), ERR_NONE, WARNING});
    }
    EXPECT_EQ(collection.records().size(), 101u);
    collection.add({"101", ERR_NONE, WARNING});
    const auto records = collection.records();
    EXPECT_EQ(records.size(), 101u);
    EXPECT_EQ(records.front().text, "1");
    EXPECT_EQ(records.back().text, "101");
}

TEST(ErrorCollection, OutOfRangeTypeIsCollectedAndRaisesHighest)
{
    // A local collection, because a highest type of 9 in the shared one would stay there and spoil
    // a comparison with CRITICAL.
    ErrorCollection collection;
    collection.add({"x", ERR_NONE, static_cast<ErrorType>(9)});
    EXPECT_EQ(collection.highestType(), 9);
}

TEST(WarningAdd, ReturnsNormallyWhileErrorAddThrowsWarnings)
{
    EXPECT_NO_THROW(warningAdd("a.cpp", "1", "void f()", ERR_TIMEOUT, "careful", ""));
    EXPECT_THROW(errorAdd("a.cpp", "1", "void f()", WARNING, ERR_TIMEOUT, "careful", ""), KZException);
}

// raise() depends on this, since it returns the caught exception by value.
TEST(KZExceptionType, IsCopyableAndKeepsFields)
{
    const KZException original("text", ERR_OPERATION_FAILED, ERROR);
    const KZException copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_STREQ(copy.what(), "text");
    EXPECT_EQ(copy.id(), ERR_OPERATION_FAILED);
    EXPECT_EQ(copy.type(), ERROR);
}

// At exit the process's static objects are destroyed while threads that
// nothing stopped go on: a thread that keeps reporting errors (each one goes
// to the error collection, the trace facility and the log file) while the
// main thread exits must neither touch what was freed nor stop the exit.
TEST(ErrorReportsAtExit, AThreadStillReportingWhileTheProcessExitsLetsItExitCleanly)
{
    EXPECT_EXIT(
        {
            static std::atomic<int> reports{0};
            std::thread([] {
                for (;;) {
                    try {
                        errorAdd("a.cpp", "1", "void f()", ERROR, ERR_OPERATION_FAILED, "still reporting", "");
                    } catch (const KZException&) {
                    }
                    // The counter is static, so the lambda needs no capture and the detached
                    // thread may use it after the block is left.
                    reports.fetch_add(1);
                }
            }).detach();
            while (reports.load() < 100) {
                // Waiting for 100 reports makes sure that the thread is in full swing when exit()
                // starts to destroy static objects.
                std::this_thread::yield();
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
