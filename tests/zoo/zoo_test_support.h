#pragma once
// Helpers of the model-zoo tests: a private HOME and TMPDIR per test, helper
// processes (the cloud-zoo stand-in, a holder of a lock file in another
// process), model documents for the built-in DUMMY device, and searching a
// directory tree for a text.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/kz_helper_process.h"
#include "tests/support/kz_test_support.h"

extern char** environ;

namespace kzzoo {

using nlohmann::json;
namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

using HelperProcess = kztest::HelperProcess;

// Runs a program to its end; its exit status, or -1.
inline int runProgram(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Another process holding a lock file locked shared (or exclusive) until the object goes.
class LockHolder {
public:
    LockHolder(const fs::path& lock_file, bool exclusive)
        : m_process({"/usr/bin/python3", "-c",
                     "import fcntl, sys\n"
                     "f = open(sys.argv[1], 'a')\n"
                     "fcntl.flock(f, fcntl.LOCK_EX if sys.argv[2] == '1' else fcntl.LOCK_SH)\n"
                     "print('locked', flush=True)\n"
                     "sys.stdin.read()\n",
                     lock_file.string(), exclusive ? "1" : "0"})
    {
        if (m_process.readLine() != "locked") {
            throw std::runtime_error("the lock holder did not lock " + lock_file.string());
        }
    }

private:
    HelperProcess m_process;
};

// The cloud-zoo stand-in (tests/zoo/cloud_zoo_standin.py) on 127.0.0.1.
class CloudStandIn {
public:
    explicit CloudStandIn(const fs::path& directory, const json& config, const std::vector<std::string>& tls = {})
        : m_dir(directory)
    {
        fs::create_directories(m_dir);
        setConfig(config);
        std::vector<std::string> arguments = {"/usr/bin/python3", KZ_ZOO_STANDIN, "--dir", m_dir.string()};
        if (!tls.empty()) {
            arguments.insert(arguments.end(), {"--tls", tls.at(0), tls.at(1)});
        }
        m_process = std::make_unique<HelperProcess>(arguments);
        const std::string port = m_process->readLine();
        if (port.empty()) {
            throw std::runtime_error("the cloud-zoo stand-in did not start");
        }
        m_url = std::string(tls.empty() ? "http" : "https") + "://127.0.0.1:" + port;
    }

    const std::string& url() const { return m_url; }

    void setConfig(const json& config) { writeFile(m_dir / "config.json", config.dump()); }

    // The requests answered so far, oldest first.
    std::vector<json> requests() const
    {
        std::vector<json> list;
        std::ifstream in(m_dir / "requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            list.push_back(json::parse(line));
        }
        return list;
    }

    size_t count(const std::string& kind) const
    {
        size_t n = 0;
        for (const json& request : requests()) {
            n += request.at("kind") == kind ? 1 : 0;
        }
        return n;
    }

    void stop() { m_process.reset(); }

private:
    fs::path m_dir;
    std::string m_url;
    std::unique_ptr<HelperProcess> m_process;
};

// A model document for the built-in DUMMY device.
inline json dummyModel(const std::string& checksum)
{
    return {
        {"ConfigVersion", 13},
        {"Checksum", checksum},
        {"DEVICE", json::array({{{"RuntimeAgent", "DUMMY"}, {"DeviceType", "DUMMY"}}})},
        {"PRE_PROCESS", json::array({{{"InputType", "Tensor"}}})},
        {"MODEL_PARAMETERS", json::array({{{"ModelPath", "net.bin"}}})},
        {"POST_PROCESS", json::array({{{"OutputPostprocessType", "None"}}})},
    };
}

// Stand-in entry of a model whose archive holds model_part/model_part.json and a model file.
inline json cloudModel(const std::string& model_part, const std::string& checksum)
{
    return {{"checksum", checksum},
            {"files",
             {{model_part + "/" + model_part + ".json", dummyModel(checksum).dump()},
              {model_part + "/net.bin", "weights of " + checksum}}}};
}

// Files below root whose name or content holds text.
inline std::vector<std::string> filesHolding(const fs::path& root, const std::string& text)
{
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (path.filename().string().find(text) != std::string::npos ||
            (it->is_regular_file() && readFile(path).find(text) != std::string::npos)) {
            found.push_back(path.string());
        }
    }
    return found;
}

// Entries below root (files, directories, links) named name.
inline std::vector<std::string> filesNamed(const fs::path& root, const std::string& name)
{
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename() == name) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

// A test with its own HOME (the application-data directory and so the cloud
// cache) and TMPDIR, a place for the stand-in's files, and no default service.
class ZooTest : public ::testing::Test {
protected:
    ZooTest()
        : m_base(makeBase()),
          m_home("HOME", (m_base / "home").string()),
          m_tmp("TMPDIR", (m_base / "tmp").string()),
          m_service("KZ_CLOUD_ZOO_URL", std::nullopt)
    {
        fs::create_directories(m_base / "home");
        fs::create_directories(m_base / "tmp");
    }
    ~ZooTest() override
    {
        std::error_code ignored;
        fs::remove_all(m_base, ignored);
    }

    fs::path home() const { return m_base / "home"; }
    fs::path tmp() const { return m_base / "tmp"; }
    fs::path standInDir() const { return m_base / "standin"; }
    fs::path cacheRoot() const { return home() / ".local/share/Kezoro/cloud_zoo_cache"; }
    fs::path base() const { return m_base; }

private:
    static fs::path makeBase()
    {
        std::string pattern = (fs::temp_directory_path() / "kz_zoo_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        return pattern;
    }

    fs::path m_base;
    kztest::ScopedEnv m_home;
    kztest::ScopedEnv m_tmp;
    kztest::ScopedEnv m_service;
};

}  // namespace kzzoo
