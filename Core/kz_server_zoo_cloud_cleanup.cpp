// The cloud cache clean-up: deletes the least recently used cached models
// that nobody uses until the cache is within its limit. One pass at a time
// among all processes (the clean-up lock); models are locked only without
// waiting, shared to measure and exclusive to delete, so a model in use is
// never waited for and never deleted.

#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "Core/kz_module_registrations.h"
#include "Core/kz_server_zoo_cloud.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_trace.h"

namespace fs = std::filesystem;

namespace KZ {

namespace {

// A staging directory left this long belongs to a fetch that died.
constexpr std::chrono::hours kStaleStagingAge{24};

struct Candidate {
    std::string name;
    uint64_t size;
};

// Candidates by last use, oldest first. Keyed by time and name, so two
// models last used at the same instant are both counted.
using CandidateTable = std::map<std::pair<fs::file_time_type, std::string>, Candidate>;

// The lock of a cached model, tried without waiting; nothing when it is held
// elsewhere or when the lock file is not one (a FIFO, a link put in its place
// is refused by the lock itself and passed over here).
std::optional<file_shared_mutex> idleLockTake(const fs::path& lock_file, bool exclusive)
{
    try {
        file_shared_mutex lock(lock_file.string());
        if (lock.do_lock(exclusive, true)) {
            return std::optional<file_shared_mutex>(std::move(lock));
        }
    } catch (const std::exception& error) {
        KZ_TRACE_POINT_PRINTF(CoreModelZoo, KZTrace::lvlDetailed, "CoreModelZoo::ModelZooCloud::lock_file_skipped",
                              "%s", error.what());
    }
    return std::nullopt;
}

CandidateTable idleModelsMeasure(const fs::path& root, const std::vector<fs::path>& lock_files)
{
    CandidateTable table;
    for (const fs::path& lock_file : lock_files) {
        std::error_code status_error;
        if (!fs::is_regular_file(lock_file, status_error)) {
            continue;
        }
        const std::optional<file_shared_mutex> lock = idleLockTake(lock_file, false);
        if (!lock) {
            continue;  // being installed or evicted
        }
        const std::string name = lock_file.stem().string();
        const fs::path directory = root / name;
        if (fs::is_directory(directory, status_error)) {
            table[{fs::last_write_time(lock_file), name}] = {name, FileHelper::dir_size(directory.string())};
        }
    }
    return table;
}

void staleStagingRemove(const fs::path& root)
{
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(cloudZooStagingDir(root), error), end; !error && it != end; it.increment(error)) {
        const auto changed = it->last_write_time(error);
        if (!error && now - changed > kStaleStagingAge) {
            fs::remove_all(it->path(), error);
        }
    }
}

}  // namespace

void cloudZooCleanupPass(const fs::path& root, uint64_t limit)
{
    KZ_TRACE_SCOPE(CoreModelZoo, KZTrace::lvlDetailed, "CoreModelZoo::ModelZooCloud::cleanup_logic");
    std::vector<fs::path> lock_files;
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
            if (entry.path().extension() == ".lock") {
                lock_files.push_back(entry.path());
            }
        }
    } catch (const fs::filesystem_error& error) {
        KZ_TRACE_POINT_PRINTF(CoreModelZoo, KZTrace::lvlDetailed, "CoreModelZoo::ModelZooCloud::evict_model_failed",
                              "%s", error.what());
        return;
    }

    const CandidateTable table = idleModelsMeasure(root, lock_files);
    uint64_t total = 0;
    for (const auto& [key, candidate] : table) {
        total += candidate.size;
    }
    for (const auto& [key, candidate] : table) {
        if (limit >= total) {
            break;
        }
        const fs::path lock_file = root / (candidate.name + ".lock");
        const std::optional<file_shared_mutex> lock = idleLockTake(lock_file, true);
        if (!lock) {
            continue;  // in use
        }
        if (fs::last_write_time(lock_file) > key.first) {
            continue;  // taken again since it was measured
        }
        KZ_TRACE_POINT_PRINTF(CoreModelZoo, KZTrace::lvlDetailed, "CoreModelZoo::ModelZooCloud::evict_model", "%s",
                              candidate.name.c_str());
        const fs::path directory = root / candidate.name;
        try {
            if (fs::exists(directory)) {
                fs::remove_all(directory);
                total -= candidate.size;
            }
        } catch (const std::exception& error) {
            KZ_TRACE_POINT_PRINTF(CoreModelZoo, KZTrace::lvlDetailed,
                                  "CoreModelZoo::ModelZooCloud::evict_model_failed", "%s: %s",
                                  candidate.name.c_str(), error.what());
        }
    }
    staleStagingRemove(root);
}

std::future<void> ModelZooCloud::zooCleanup()
{
    file_shared_mutex lock((m_root_dir / "__cleanup.lock__").string());
    if (!lock.do_lock(true, true)) {
        std::promise<void> nothing_to_do;
        nothing_to_do.set_value();
        return nothing_to_do.get_future();
    }
    return std::async(std::launch::async | std::launch::deferred,
                      [root = m_root_dir, limit = m_cache_limit, lock = std::move(lock)]() mutable {
                          // Held by the task itself, so the lock ends with the pass, also by an error.
                          const file_shared_mutex held = std::move(lock);
                          cloudZooCleanupPass(root, limit);
                      });
}

}  // namespace KZ
