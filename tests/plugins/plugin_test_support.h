#pragma once
// Helpers for the tests that load the fixture plug-ins built beside the test
// executables.

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Core/kz_plugin_catalog.h"
#include "Utilities/kz_file_logger.h"
#include "tests/support/kz_test_support.h"

namespace kzt {

// Path of a fixture library beside the test executable.
inline std::string fixturePath(const std::string& file_stem)
{
    return (std::filesystem::path(KZ::pluginDirectoryGet()) / (file_stem + ".kzp")).string();
}

// Whether the library at path is loaded into this process right now.
inline bool isLoaded(const std::string& path)
{
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    ::dlclose(handle);  // NOLOAD still counted a reference
    return true;
}

inline std::string fileRead(const std::string& path)
{
    std::ifstream stream(path);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Restricts loading to the fixtures whose prefixes occur in allowed.
class AllowedPlugins {
public:
    explicit AllowedPlugins(const std::string& allowed) : m_env("KZ_PLUGINS_ALLOWED", allowed) {}

private:
    kztest::ScopedEnv m_env;
};

// Collects the calls that fixtures record while the object lives.
class FixtureEvents {
public:
    FixtureEvents()
        : m_path((std::filesystem::temp_directory_path() /
                  ("kzt_events_" + std::to_string(::getpid()) + "_" + std::to_string(next())))
                     .string()),
          m_env("KZT_FIXTURE_EVENTS", m_path)
    {
        std::filesystem::remove(m_path);
    }
    ~FixtureEvents() { std::filesystem::remove(m_path); }

    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        std::istringstream text(fileRead(m_path));
        for (std::string line; std::getline(text, line);) {
            result.push_back(line);
        }
        return result;
    }
    size_t count(const std::string& line) const
    {
        const std::vector<std::string> all = lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    static int next()
    {
        static int counter = 0;
        return ++counter;
    }
    std::string m_path;
    kztest::ScopedEnv m_env;
};

// The text that the process's log file gained since construction.
class LogWatch {
public:
    LogWatch() : m_offset(currentSize()) {}

    std::string text() const
    {
        const std::string path = KZ::FileLogger::get_FileLogger().filePath();
        if (path.find('/') == std::string::npos) {
            return std::string();  // nothing logged yet
        }
        const std::string all = fileRead(path);
        return all.size() > m_offset ? all.substr(m_offset) : std::string();
    }
    bool contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }
    size_t occurrences(const std::string& fragment) const
    {
        const std::string all = text();
        size_t found = 0;
        for (size_t pos = all.find(fragment); pos != std::string::npos; pos = all.find(fragment, pos + 1)) {
            ++found;
        }
        return found;
    }

private:
    static size_t currentSize()
    {
        const std::string path = KZ::FileLogger::get_FileLogger().filePath();
        std::error_code error;
        const auto size = path.find('/') == std::string::npos ? 0 : std::filesystem::file_size(path, error);
        return error ? 0 : static_cast<size_t>(size);
    }
    size_t m_offset;
};

}  // namespace kzt
