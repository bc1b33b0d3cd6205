/*
 * Gives tracing tests a private HOME for configuration and trace files, streams that capture what
 * the writer prints, and small functions to poll, read and split the result. A test that needs
 * switches writes its configuration under a FreshHome first, then has the facility load it. It
 * posts records through StreamFacility and calls finish() before reading the text, since the
 * writer thread may still be using the stream until then.
 */
#pragma once
// Helpers shared by the tracing tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <streambuf>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/kz_trace.h"
#include "tests/support/kz_test_support.h"

namespace kztracetest {

// Gives the test its own HOME, so its application-data directory (trace
// files, kz_trace.ini) is empty and private.
class FreshHome {
public:
    FreshHome() : m_dir(makeDir()), m_env("HOME", m_dir) {}
    ~FreshHome()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    std::string tracesDir() const { return m_dir + "/.local/share/Kezoro/traces/"; }
    void writeConfig(const std::string& text) const
    {
        // The directories must exist before the file can be opened. A second call replaces the
        // earlier text, because the stream truncates.
        std::filesystem::create_directories(tracesDir());
        std::ofstream(tracesDir() + "kz_trace.ini", std::ios::binary) << text;
    }

private:
    static std::string makeDir()
    {
        // mkdtemp overwrites the six X characters in place, so the string returned is the real
        // directory name.
        std::string pattern = (std::filesystem::temp_directory_path() / "kz_tracing_home_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        return pattern;
    }
    // Must stay declared before m_env, whose initializer reads it.
    std::string m_dir;
    kztest::ScopedEnv m_env;
};

inline std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // "a\n\nb\n" gives "a", "" and "b": empty lines are kept, but the final newline adds none.
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls until the condition holds or the limit passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check, as the condition may have come true during the final sleep.
    return condition();
}

// A stream buffer that other threads may read while the writer writes.
class LockedStringBuf : public std::streambuf {
public:
    std::string text()
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        return m_text;
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_text.append(s, static_cast<size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override
    {
        // With no put area set, single characters arrive here; xsputn takes the lock, so it must
        // not be held already.
        if (c != traits_type::eof()) {
            const char ch = static_cast<char>(c);
            xsputn(&ch, 1);
        }
        return c;
    }

private:
    std::mutex m_lock;
    std::string m_text;
};

// A facility writing into a string stream; finish() stops the writer and
// returns everything it wrote.
struct StreamFacility {
    explicit StreamFacility(size_t records = 1000, size_t text_bytes = 10000)
        : facility(std::make_unique<KZTrace::TracingFacility>(records, text_bytes, &out))
    {
    }
    std::string finish()
    {
        // Destroying the facility drains its remaining records into out, so this must come before
        // out is read.
        facility.reset();
        return out.str();
    }
    // Declared before facility so that it outlives it: the destructor still writes here.
    std::ostringstream out;
    std::unique_ptr<KZTrace::TracingFacility> facility;
};

}  // namespace kztracetest
