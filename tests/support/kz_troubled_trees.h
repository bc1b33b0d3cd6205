#pragma once
// Directory trees that trouble a walk: a chain of nested folders deeper than
// a process may hold descriptors, and folders that another thread adds and
// removes while the walk runs (as a sync tool does).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace kztest {

// Makes depth nested folders named "d" below root; returns the deepest.
inline std::filesystem::path nestedFoldersMake(const std::filesystem::path& root, int depth)
{
    std::filesystem::path folder = root;
    for (int level = 0; level < depth; ++level) {
        folder /= "d";
    }
    std::filesystem::create_directories(folder);
    return folder;
}

// Lowers the soft descriptor limit of this process so that at most spare
// descriptors can be opened beside those open now: for a child process.
inline bool descriptorLimitLower(int spare)
{
    int highest = -1;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        highest = std::max(highest, std::stoi(it->path().filename().string()));
    }
    rlimit limit{};
    if (error || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    limit.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Adds and removes folders, each with a subfolder and an empty file, below
// root/churn on a thread of its own for a number of cycles, then stops.
class FolderChurn {
public:
    FolderChurn(const std::filesystem::path& root, int cycles)
        : m_thread([this, folder = root / "churn", cycles] {
              for (int cycle = 0; cycle < cycles; ++cycle) {
                  const std::filesystem::path made = folder / std::to_string(cycle % 16);
                  std::error_code ignored;
                  std::filesystem::create_directories(made / "inner", ignored);
                  std::ofstream(made / "inner" / "data.bin");
                  std::filesystem::remove_all(folder / std::to_string((cycle + 8) % 16), ignored);
              }
              m_done.store(true);
          })
    {
    }
    ~FolderChurn() { m_thread.join(); }
    FolderChurn(const FolderChurn&) = delete;
    FolderChurn& operator=(const FolderChurn&) = delete;

    bool done() const { return m_done.load(); }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

}  // namespace kztest
