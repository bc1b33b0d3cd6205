// Resolution of the framework base path from kz.json, the environment and the
// working directory, and its one-time caching.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kz_base_path.h"
#include "Utilities/kz_exception.h"
#include "Utilities/kz_file_utilities.h"
#include "tests/support/kz_test_support.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// The executable's location comes from the invocation name, which a relative
// start (./test_settings) would resolve against the working directory these
// tests change. Make it absolute once, before any change of directory.
void anchorInvocationName()
{
    static const std::string absolute = fs::canonical("/proc/self/exe").string();
    program_invocation_name = const_cast<char*>(absolute.c_str());
}

std::string executableDirectory()
{
    std::string directory;
    KZ::FileHelper::module_path(&directory, nullptr, true);
    return KZ::FileHelper::path_with_slash(directory);
}

std::string settingsWithBasePath(const std::string& path)
{
    return nlohmann::json{{"base_path", path}, {"cache_memory_bytes", 1024}}.dump();
}

// Runs in a fresh working directory holding directories a, b and envdir and a
// regular file plain.txt, with kz_base_path unset and no kz.json beside the
// executable; everything is restored afterwards.
class BasePathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        anchorInvocationName();
        m_saved_cwd = fs::current_path();
        m_work = fs::temp_directory_path() / ("kz_base_path_test_" + std::to_string(::getpid()));
        fs::remove_all(m_work);
        for (const char* dir : {"a", "b", "envdir"}) {
            fs::create_directories(m_work / dir);
        }
        writeFile(m_work / "plain.txt", "x");
        fs::current_path(m_work);
        m_work = fs::current_path();  // as the process sees it (symlinks resolved)
        m_env = std::make_unique<kztest::ScopedEnv>("kz_base_path", std::nullopt);
        m_beside_executable = executableDirectory() + "kz.json";
        fs::remove(m_beside_executable);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove(m_beside_executable, ignored);
        fs::current_path(m_saved_cwd, ignored);
        fs::remove_all(m_work, ignored);
        m_env.reset();
    }

    std::string inWork(const std::string& name) const { return (m_work / name).string(); }
    std::string withSlash(const std::string& name) const { return KZ::FileHelper::path_with_slash(inWork(name)); }

    fs::path m_saved_cwd;
    fs::path m_work;
    std::string m_beside_executable;
    std::unique_ptr<kztest::ScopedEnv> m_env;
};

struct DeduceCase {
    const char* name;
    std::optional<std::string> beside_executable;  // kz.json content; "@x" = base_path naming work item x
    std::optional<std::string> in_working_directory;
    std::optional<std::string> environment;  // work item named by kz_base_path
    std::string expected;                    // work item whose path (with slash) is expected; "" = working directory
};

TEST_F(BasePathTest, DeduceFollowsSettingsThenEnvironmentThenWorkingDirectory)
{
    const DeduceCase cases[] = {
        {"settings beside the executable", "@a", std::nullopt, "envdir", "a"},
        {"settings in the working directory", std::nullopt, "@b", std::nullopt, "b"},
        {"beside the executable wins over the working directory", "@a", "@b", std::nullopt, "a"},
        {"file beside the executable without base_path hides the working directory's", "{}", "@b", std::nullopt, ""},
        {"base_path naming nothing falls to the environment", "@missing", std::nullopt, "envdir", "envdir"},
        {"base_path naming nothing falls to the working directory", "@missing", std::nullopt, std::nullopt, ""},
        {"malformed settings act as absent (environment)", "{not json", std::nullopt, "envdir", "envdir"},
        {"malformed settings act as absent (working directory)", "{\"base_path\":", std::nullopt, std::nullopt, ""},
        {"settings that are not an object are ignored", "[1, 2]", std::nullopt, "envdir", "envdir"},
        {"missing key falls through", "{\"other\": 1}", std::nullopt, "envdir", "envdir"},
        {"a regular file is accepted like a directory", "@plain.txt", std::nullopt, std::nullopt, "plain.txt"},
        {"environment alone", std::nullopt, std::nullopt, "envdir", "envdir"},
        {"environment naming nothing is skipped", std::nullopt, std::nullopt, "missing", ""},
        {"nothing configured", std::nullopt, std::nullopt, std::nullopt, ""},
    };
    const auto content = [this](const std::string& text) {
        return text.rfind('@', 0) == 0 ? settingsWithBasePath(inWork(text.substr(1))) : text;
    };
    for (const DeduceCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_beside_executable);
        fs::remove(m_work / "kz.json");
        if (c.beside_executable) {
            writeFile(m_beside_executable, content(*c.beside_executable));
        }
        if (c.in_working_directory) {
            writeFile(m_work / "kz.json", content(*c.in_working_directory));
        }
        kztest::ScopedEnv env("kz_base_path",
                              c.environment ? std::optional<std::string>(inWork(*c.environment)) : std::nullopt);
        const std::string expected = c.expected.empty() ? m_work.string() + "/" : withSlash(c.expected);
        EXPECT_EQ(KZ::BasePath::deduce(), expected);
    }
}

// A base path that cannot even be looked at, or settings nested too deeply to
// hold, fall through to the next source like a base path naming nothing.
TEST_F(BasePathTest, UnusableSettingsFallThroughToTheNextSource)
{
    fs::create_symlink(m_work / "loop_b", m_work / "loop_a");
    fs::create_symlink(m_work / "loop_a", m_work / "loop_b");
    const std::string too_long = inWork(std::string(5000, 'x'));
    std::string nested = "0";
    for (int i = 0; i < 300; ++i) {
        nested = "[" + nested + "]";
    }
    const std::string deep_settings = "{\"base_path\": \"" + inWork("a") + "\", \"deep\": " + nested + "}";

    struct Case {
        const char* name;
        std::string settings;
        std::optional<std::string> environment;
        std::string expected;  // "" = working directory
    };
    const Case cases[] = {
        {"looping base_path", settingsWithBasePath(inWork("loop_a")), inWork("envdir"), withSlash("envdir")},
        {"base_path below a loop", settingsWithBasePath(inWork("loop_a/x")), inWork("envdir"), withSlash("envdir")},
        {"over-long base_path", settingsWithBasePath(too_long), inWork("envdir"), withSlash("envdir")},
        {"over-long environment", "{}", too_long, ""},
        {"looping environment", "{}", inWork("loop_b"), ""},
        {"settings nested too deeply", deep_settings, inWork("envdir"), withSlash("envdir")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(m_work / "kz.json", c.settings);
        kztest::ScopedEnv env("kz_base_path", c.environment);
        std::string resolved;
        EXPECT_NO_THROW(resolved = KZ::BasePath::deduce());
        EXPECT_EQ(resolved, c.expected.empty() ? m_work.string() + "/" : c.expected);
    }
}

TEST_F(BasePathTest, SettingsFileThatIsADirectoryRaisesTheReadError)
{
    fs::create_directory(m_work / "kz.json");
    try {
        KZ::BasePath::deduce();
        FAIL() << "no error";
    } catch (const KZException& error) {
        EXPECT_EQ(error.id(), KZ::ERR_FILE_READ);
        EXPECT_NE(std::string(error.what()).find("Error reading file " + inWork("kz.json")), std::string::npos)
            << error.what();
    }
}

TEST_F(BasePathTest, ConfiguredPathGetsExactlyOneTrailingSlash)
{
    writeFile(m_beside_executable, settingsWithBasePath(inWork("a") + "//"));
    EXPECT_EQ(KZ::BasePath::deduce(), inWork("a") + "/");
}

TEST_F(BasePathTest, ConfigFileGetReportsTheCandidateExamined)
{
    std::string candidate;
    EXPECT_FALSE(KZ::BasePath::configFileGet(&candidate));
    EXPECT_EQ(candidate, m_work.string() + "/kz.json");
    EXPECT_FALSE(KZ::BasePath::configFileGet(nullptr));

    writeFile(m_work / "kz.json", "{}");
    EXPECT_TRUE(KZ::BasePath::configFileGet(&candidate));
    EXPECT_EQ(candidate, m_work.string() + "/kz.json");

    writeFile(m_beside_executable, "{}");
    EXPECT_TRUE(KZ::BasePath::configFileGet(&candidate));
    EXPECT_EQ(candidate, m_beside_executable);
}

TEST_F(BasePathTest, NonTextBasePathRaisesTheJsonTypeError)
{
    writeFile(m_work / "kz.json", "{\"base_path\": 5}");
    EXPECT_THROW(KZ::BasePath::deduce(), nlohmann::json::type_error);
}

TEST_F(BasePathTest, UnreadableSettingsRaiseAReadError)
{
    if (::geteuid() == 0) {
        GTEST_SKIP() << "file permissions do not stop the superuser";
    }
    writeFile(m_work / "kz.json", settingsWithBasePath(inWork("a")));
    fs::permissions(m_work / "kz.json", fs::perms::none);
    try {
        KZ::BasePath::deduce();
        ADD_FAILURE() << "no error raised";
    } catch (const KZException& e) {
        EXPECT_EQ(e.id(), KZ::ERR_FILE_READ);
        EXPECT_NE(std::string(e.what()).find("Error reading file "), std::string::npos) << e.what();
    }
}

// get() caches per process, so these run in a child process with a fresh cache.
TEST_F(BasePathTest, GetResolvesOnceForConcurrentCallersAndNeverChangesAfterwards)
{
    writeFile(m_work / "kz.json", settingsWithBasePath(inWork("a")));
    const std::string expected = withSlash("a");
    EXPECT_EXIT(
        {
            std::vector<std::string> seen(8);
            std::vector<std::thread> threads;
            for (size_t i = 0; i < seen.size(); ++i) {
                threads.emplace_back([&seen, i] { seen[i] = KZ::BasePath::get(); });
            }
            for (std::thread& thread : threads) {
                thread.join();
            }
            for (const std::string& path : seen) {
                if (path != expected) {
                    std::fprintf(stderr, "concurrent get returned %s\n", path.c_str());
                    std::_Exit(1);
                }
            }
            writeFile(m_work / "kz.json", settingsWithBasePath(inWork("b")));
            ::setenv("kz_base_path", inWork("envdir").c_str(), 1);
            if (KZ::BasePath::get() != expected) {
                std::_Exit(2);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(BasePathTest, GetTriesAgainAfterAFailedResolution)
{
    writeFile(m_work / "kz.json", "{\"base_path\": [\"not text\"]}");
    const std::string expected = withSlash("b");
    EXPECT_EXIT(
        {
            try {
                KZ::BasePath::get();
                std::_Exit(1);
            } catch (const nlohmann::json::type_error&) {
            }
            writeFile(m_work / "kz.json", settingsWithBasePath(inWork("b")));
            std::_Exit(KZ::BasePath::get() == expected ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
