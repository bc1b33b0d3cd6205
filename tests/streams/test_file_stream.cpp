/*
 * Checks both directions of CoreDataStreamFile: input files handed out as frames of tensors, and
 * JSON results collected in memory and, when a path is given, written to a file. A test configures
 * the stream through fileSet with the input paths, the output path, the passes and the repeats,
 * then calls frameRead or resultWrite and compares what comes back or what is on disk. The fixture
 * gives each test its own folder, and makeFiles derives each file's text from its name, so a
 * frame's texts show which files it was built from and in which order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_data_stream_file.h"
#include "tests/streams/stream_test_helpers.h"

namespace {

namespace fs = std::filesystem;
using KZ::json;

class FileStreamTest : public ::testing::Test {
protected:
    // HOME must be set, because getenv's result goes straight into a path and a path cannot be
    // built from null.
    void SetUp() override
    {
        // HOME is a fresh directory per test process; each test gets its own folder in it.
        m_dir = fs::path(std::getenv("HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // An existing folder is accepted and not emptied, so the test that expects its folder to
        // stay empty relies on HOME being fresh.
        fs::create_directories(m_dir);
    }

    std::string makeFile(const std::string& name, const std::string& content)
    {
        const fs::path path = m_dir / name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed to a reader.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // The paths keep the order of the names; the expected frames depend on it, since the stream
    // groups files in list order.
    std::vector<std::string> makeFiles(const std::vector<std::string>& names)
    {
        std::vector<std::string> paths;
        for (const auto& name : names) {
            paths.push_back(makeFile(name, "content of " + name));
        }
        return paths;
    }

    // Reads frames until the end of input; each frame as the list of its tensors' texts.
    static std::vector<std::vector<std::string>> readAll(KZ::CoreDataStreamFile& stream, size_t inputs)
    {
        std::vector<std::vector<std::string>> frames;
        // The bound turns a stream that never reports its end into a test failure instead of a
        // hang; the tests here expect at most 8 frames.
        for (int guard = 0; guard < 100; ++guard) {
            auto frame = kztest::freshFrame(inputs);
            int number = -1;
            if (!stream.frameRead(frame, &number)) {
                return frames;
            }
            // Frame numbers count from 0 without gaps, so each must equal the number of frames
            // gathered before it.
            EXPECT_EQ(number, static_cast<int>(frames.size()));
            std::vector<std::string> texts;
            for (const auto& tensor : frame) {
                EXPECT_EQ(tensor.m_shape.size(), 1u);
                EXPECT_TRUE(tensor.m_name.empty());
                EXPECT_EQ(tensor.dataTypeGet(), KZ_UNDEFINED);  // raw bytes
                EXPECT_FALSE(tensor.m_external);
                texts.push_back(kztest::tensorBytes(tensor));
            }
            frames.push_back(texts);
        }
        ADD_FAILURE() << "the stream never ended";
        return frames;
    }

    std::string fileText(const std::string& path)
    {
        // A file that cannot be opened yields an empty string here, not an error.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path m_dir;
};

// Repeats apply to each group within a pass, passes to the whole list. Four files with 2 inputs
// form the groups {a, b} and {c, d}: 2 passes give ab, cd, ab, cd, while 2 repeats give ab, ab,
// cd, cd. The frame count is files / inputs * repeats * passes, so the first case gives 4 / 1 * 2
// * 1 = 8.
TEST_F(FileStreamTest, RepeatsEachGroupOfFilesAndMakesThePasses)
{
    const auto files = makeFiles({"A", "B", "C", "D"});
    const std::string a = "content of A", b = "content of B", c = "content of C", d = "content of D";
    const struct {
        size_t inputs;
        int passes;
        int repeats;
        std::vector<std::vector<std::string>> frames;
    } cases[] = {
        {1, 1, 2, {{a}, {a}, {b}, {b}, {c}, {c}, {d}, {d}}},
        {2, 2, 1, {{a, b}, {c, d}, {a, b}, {c, d}}},
        {1, 1, 1, {{a}, {b}, {c}, {d}}},
        {2, 1, 2, {{a, b}, {a, b}, {c, d}, {c, d}}},
    };
    for (const auto& test_case : cases) {
        KZ::CoreDataStreamFile stream;
        stream.fileSet(files, "", test_case.passes, test_case.repeats);
        EXPECT_EQ(readAll(stream, test_case.inputs), test_case.frames)
            << "inputs " << test_case.inputs << ", passes " << test_case.passes << ", repeats " << test_case.repeats;
    }
}

TEST_F(FileStreamTest, NoPassesEndsAtOnce)
{
    KZ::CoreDataStreamFile stream;
    stream.fileSet(makeFiles({"A"}), "", 0, 1);
    auto frame = kztest::freshFrame(1);
    // The file is there but never handed out; a null number pointer is allowed.
    EXPECT_FALSE(stream.frameRead(frame, nullptr));
}

TEST_F(FileStreamTest, KeepsTheTensorIdTheCallerGave)
{
    KZ::CoreDataStreamFile stream;
    stream.fileSet(makeFiles({"A"}), "", 1, 1);
    KZ::BasicTensorVector frame;
    // The tensor arrives with a stale name, shape and type, so the checks show that the read
    // replaces the name and content while the id survives.
    frame.emplace_back(7, "old", KZ::BasicTensor::shape_t{3}, KZ_FLT);
    ASSERT_TRUE(stream.frameRead(frame, nullptr));
    EXPECT_EQ(frame[0].m_id, 7);
    EXPECT_EQ(frame[0].m_name, "");
    EXPECT_EQ(kztest::tensorBytes(frame[0]), "content of A");
}

TEST_F(FileStreamTest, EmptyFileGivesAnEmptyTensor)
{
    KZ::CoreDataStreamFile stream;
    stream.fileSet({makeFile("empty", "")}, "", 1, 1);
    auto frame = kztest::freshFrame(1);
    // An empty file is a valid input and must not be taken for the end of input; only the next
    // read, after the single pass, returns false.
    ASSERT_TRUE(stream.frameRead(frame, nullptr));
    EXPECT_EQ(frame[0].m_shape, (KZ::BasicTensor::shape_t{0}));
    EXPECT_FALSE(stream.frameRead(frame, nullptr));
}

TEST_F(FileStreamTest, TooFewFilesForTheInputsRaise)
{
    // No file at all and one file for two inputs must fail alike, not pass as an end of input. The
    // error comes from frameRead; fileSet accepts the short list.
    for (const auto& files : {std::vector<std::string>{}, makeFiles({"A"})}) {
        KZ::CoreDataStreamFile stream;
        stream.fileSet(files, "", 1, 1);
        auto frame = kztest::freshFrame(2);
        kztest::expectKZError([&] { stream.frameRead(frame, nullptr); }, KZ::ERR_INCORRECT_PARAMETER,
                              "Not enough input files for the model");
    }
}

TEST_F(FileStreamTest, AMissingInputFileRaises)
{
    KZ::CoreDataStreamFile stream;
    const std::string missing = (m_dir / "missing.bin").string();
    // The path is not checked here: the missing file is reported only when a frame needs it.
    stream.fileSet({missing}, "", 1, 1);
    auto frame = kztest::freshFrame(1);
    kztest::expectKZError([&] { stream.frameRead(frame, nullptr); }, KZ::ERR_FILE_READ,
                          "Error reading file " + missing);
}

TEST_F(FileStreamTest, AFrameWithoutTensorsIsRefused)
{
    KZ::CoreDataStreamFile stream;
    stream.fileSet(makeFiles({"A"}), "", 1, 1);
    auto frame = kztest::freshFrame(0);
    kztest::expectKZError([&] { stream.frameRead(frame, nullptr); }, KZ::ERR_INCORRECT_PARAMETER,
                          "the model has no inputs");
}

TEST_F(FileStreamTest, OutputFileIsTruncatedByFrameZeroAndAppendedAfterwards)
{
    // Old content is put in place so that a missing truncation would show up in the first
    // comparison.
    const std::string output = makeFile("out.json", "stale text from an earlier run");
    KZ::CoreDataStreamFile stream;
    stream.fileSet({}, output, 1, 1);
    stream.resultWrite(json{{"frame", 0}}, 0);
    EXPECT_EQ(fileText(output), (json{{"frame", 0}}.dump(2)));
    stream.resultWrite(json{{"frame", 1}}, 1);
    stream.errorReport(json{{"success", false}});
    // Results follow each other with no separator, so a file with several results is a sequence of
    // JSON texts, not one document.
    const std::string expected =
        json{{"frame", 0}}.dump(2) + json{{"frame", 1}}.dump(2) + json{{"success", false}}.dump(2);
    EXPECT_EQ(fileText(output), expected);
    // The reported error is collected along with the two results.
    ASSERT_EQ(stream.resultsGet().size(), 3u);
    EXPECT_EQ(stream.resultsGet()[2], (json{{"success", false}}));
}

TEST_F(FileStreamTest, WithoutAnOutputPathResultsAreOnlyCollected)
{
    KZ::CoreDataStreamFile stream;
    stream.fileSet({}, "", 1, 1);
    stream.resultWrite(json(1), 0);
    stream.resultWrite(json(2), 1);
    EXPECT_EQ(stream.resultsGet(), (std::vector<json>{1, 2}));
    // No file may appear in the test's folder when the output path is empty.
    EXPECT_TRUE(fs::is_empty(m_dir));
}

TEST_F(FileStreamTest, AnOutputFileThatCannotBeOpenedRaisesAndCollectsNothing)
{
    // The parent folder does not exist, so opening the output must fail.
    const std::string output = (m_dir / "no-such-dir" / "out.json").string();
    KZ::CoreDataStreamFile stream;
    stream.fileSet({}, output, 1, 1);
    kztest::expectKZError([&] { stream.resultWrite(json(1), 0); }, KZ::ERR_FILE_READ,
                          "CoreDataStreamFile: fail to open file " + output);
    // A result whose write failed must not count as collected.
    EXPECT_TRUE(stream.resultsGet().empty());
}

TEST_F(FileStreamTest, FileSetRestartsTheInputAndKeepsTheResults)
{
    KZ::CoreDataStreamFile stream;
    stream.fileSet(makeFiles({"A"}), "", 1, 1);
    stream.resultWrite(json("kept"), 0);
    EXPECT_EQ(readAll(stream, 1).size(), 1u);
    stream.fileSet(makeFiles({"B", "C"}), "", 1, 1);
    // readAll expects numbers from 0 again, so this also checks that fileSet restarts the frame
    // count.
    EXPECT_EQ(readAll(stream, 1), (std::vector<std::vector<std::string>>{{"content of B"}, {"content of C"}}));
    EXPECT_EQ(stream.resultsGet(), (std::vector<json>{"kept"}));
}

TEST_F(FileStreamTest, AResultWithTextThatIsNotUtf8IsWrittenAndKept)
{
    KZ::CoreDataStreamFile stream;
    const std::string output = (m_dir / "results.json").string();
    stream.fileSet({}, output, 1, 1);
    // An error result naming a Latin-1 file name.
    stream.resultWrite(json{{"success", false}, {"msg", "Error reading file /data/caf\xE9.jpg"}}, 0);
    ASSERT_EQ(stream.resultsGet().size(), 1u);
    // The JSON library's default dump throws on invalid UTF-8, so the stream has to replace such
    // bytes: the lone E9 comes back as EF BF BD, the replacement character U+FFFD.
    const json written = json::parse(fileText(output));
    EXPECT_EQ(written.at("msg"), "Error reading file /data/caf\xEF\xBF\xBD.jpg");
}

}  // namespace
