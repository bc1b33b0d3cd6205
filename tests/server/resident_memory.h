#pragma once
// The test process's resident memory, for tests that show what a server
// keeps by what the process holds.

#include <cstdint>
#include <fstream>
#include <string>

namespace kzsrv {

// A sanitizer's allocator keeps freed memory in quarantine by design, so
// there resident memory says nothing of what the server keeps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryShowsWhatIsKept = false;
#else
constexpr bool kResidentMemoryShowsWhatIsKept = true;
#endif

inline uint64_t residentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

}  // namespace kzsrv
