#pragma once
// Memory measurements and the memory budget of the runtime-agent cache.

#include <cstdint>
#include <string>

namespace KZ {
namespace AgentCacheMemory {

// The process's resident size ("VmRSS:" of /proc/self/status) in kibibytes;
// 0 when it cannot be read.
uint64_t residentKibibytes();

// The resident size in bytes; 0 when it cannot be read.
uint64_t residentBytes();

// Budget when the settings give none: half the memory limit less the resident
// size, and 0 (evict before every creation) when the process already uses
// more than half the limit, rather than a difference that wraps around.
uint64_t budgetFromMemoryLimit(uint64_t memory_limit, uint64_t resident);

// The budget settled at the planner's start: "cache_memory_bytes" of kz.json
// (beside the executable, else in the working directory) when the file holds
// that member, else budgetFromMemoryLimit with the system's memory limit. An
// unreadable settings file or a member that is not a number raises.
uint64_t budgetSettle();

// The file-name component of a path: the part after the last "/" (empty when
// the path ends with "/").
std::string fileNameOf(const std::string& path);

}  // namespace AgentCacheMemory
}  // namespace KZ
