#pragma once
// Helpers of the C++ tests that have Debian's /usr/bin/python3 compute an
// independent reference (msgpack, numpy, PIL) in a scratch directory.

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace kztest {

inline const char* const g_python = "/usr/bin/python3";

// Runs a shell command; its exit status, or -1 when it did not exit normally.
inline int runCommand(const std::string& command)
{
    const int status = std::system(command.c_str());
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

// True when /usr/bin/python3 imports every module of the comma-separated list.
inline bool pythonHasModules(const std::string& modules)
{
    return runCommand(std::string(g_python) + " -c 'import " + modules + "' >/dev/null 2>&1") == 0;
}

// A fresh directory under the system temporary directory, removed with its
// contents on destruction; path() is empty when it could not be made.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kz_scratch_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline std::string readAll(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The values a reference script wrote as raw bytes of T.
template <typename T>
std::vector<T> valuesOf(const std::string& bytes)
{
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

}  // namespace kztest
