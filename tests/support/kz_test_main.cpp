// Test entry point shared by every C++ test executable.
//
// Each test process runs with HOME pointing at a fresh temporary directory, so
// the application-data directory (trace and log files, caches) of one test
// never touches the user's or another test's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class FreshHomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (std::getenv("KZ_TEST_KEEP_HOME") != nullptr) {
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "kz_test_home_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        m_home = pattern;
        ::setenv("HOME", m_home.c_str(), 1);
    }

    void TearDown() override
    {
        if (!m_home.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_home, ignored);
        }
    }

private:
    std::string m_home;
};

}  // namespace

// Some tests fork children that trace, which starts a writer thread in a
// child of a multi-threaded parent; ThreadSanitizer supports that only when told.
extern "C" const char* __tsan_default_options()
{
    return "die_after_fork=0";
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new FreshHomeEnvironment);  // gtest takes ownership
    return RUN_ALL_TESTS();
}
