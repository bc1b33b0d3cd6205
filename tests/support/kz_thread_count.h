#pragma once
// The number of threads of this process, for tests that check that nothing
// left a thread behind.

#include <cstddef>
#include <filesystem>
#include <thread>

namespace kztest {

// The first thread a process starts may bring helper threads of its own (a
// sanitizer's), so one is started and joined before the first count.
inline size_t threadCount()
{
    static const bool warmed_up = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed_up;
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

}  // namespace kztest
