#pragma once
// The framework base path, against which relative paths of a model-parameter
// document are resolved, and the settings file kz.json that may name it.

#include <atomic>
#include <mutex>
#include <string>

namespace KZ {

class BasePath {
public:
    // True when a kz.json that is a regular file exists beside the executable
    // or in the current working directory (anything else of that name, a
    // FIFO say, is passed over). config_path (may be null) receives the last candidate
    // examined: the one found, or the working-directory candidate.
    static bool configFileGet(std::string* config_path);

    // Resolves the base path, ending in "/", without caching: kz.json's
    // "base_path" when something exists there, else the environment variable
    // kz_base_path when something exists there, else the working directory.
    static std::string deduce();

    // The base path, resolved once per process on first use and fixed after
    // that. Concurrent first callers resolve it once; a failed resolution is
    // retried by the next call.
    static std::string get();

private:
    // Written once under m_initialization_mutex, then published through
    // m_resolved (release); readers that see m_resolved (acquire) read it
    // without a lock. Never freed: an engine thread may still read it while
    // the process exits.
    static const std::string* m_basePath;
    static std::atomic<bool> m_resolved;
    static std::mutex m_initialization_mutex;
};

}  // namespace KZ
