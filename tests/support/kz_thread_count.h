#pragma once
// The number of threads of this process, for tests that check that nothing
// left a thread behind.

#include <chrono>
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

// The count once it came down to expected, or what it still is after a few
// seconds: a joined thread has finished, but the kernel may list it under
// /proc/self/task for a moment longer, more so on a busy machine.
inline size_t threadCountSettledAt(size_t expected)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t count = threadCount();
    while (count != expected && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = threadCount();
    }
    return count;
}

}  // namespace kztest
