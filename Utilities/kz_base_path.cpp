#include "Utilities/kz_base_path.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_json_helpers.h"

namespace KZ {

std::string BasePath::m_basePath;
std::atomic<bool> BasePath::m_resolved{false};
std::mutex BasePath::m_initialization_mutex;

namespace {

const char* const kSettingsFileName = "kz.json";

std::string currentDirectory()
{
    std::string directory = std::filesystem::current_path().string();
    std::replace(directory.begin(), directory.end(), '\\', '/');
    return directory;
}

}  // namespace

bool BasePath::configFileGet(std::string* config_path)
{
    std::string executable_directory;
    FileHelper::module_path(&executable_directory, nullptr, true);
    // Only a regular file counts: reading a FIFO of that name would block
    // the first resolution, and with it every later caller, for ever.
    std::string candidate = FileHelper::path_with_slash(executable_directory) + kSettingsFileName;
    bool found = FileHelper::regular_file_exist(candidate);
    if (!found) {
        candidate = FileHelper::path_with_slash(currentDirectory()) + kSettingsFileName;
        found = FileHelper::regular_file_exist(candidate);
    }
    if (config_path != nullptr) {
        *config_path = candidate;
    }
    return found;
}

std::string BasePath::deduce()
{
    std::string config_path;
    if (configFileGet(&config_path)) {
        // A malformed settings file counts as empty; an unreadable one raises.
        const nlohmann::json settings = JsonHelper::parse_ignore_errors(FileHelper::file2string(config_path));
        if (settings.is_object() && settings.contains("base_path")) {
            const std::string configured = settings["base_path"].get<std::string>();
            if (FileHelper::dir_exist(configured)) {
                return FileHelper::path_with_slash(configured);
            }
        }
    }

    if (const char* from_environment = std::getenv("kz_base_path")) {
        if (FileHelper::dir_exist(from_environment)) {
            return FileHelper::path_with_slash(from_environment);
        }
    }

    const std::string working_directory = currentDirectory();
#ifdef KZ_SOURCE_TREE_ROOT
    // Runs inside the source tree resolve against the tree's root.
    const std::string source_root = KZ_SOURCE_TREE_ROOT;
    if (!source_root.empty() && working_directory.compare(0, source_root.size(), source_root) == 0) {
        return FileHelper::path_with_slash(source_root);
    }
#endif
    return FileHelper::path_with_slash(working_directory);
}

std::string BasePath::get()
{
    if (!m_resolved.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(m_initialization_mutex);
        if (!m_resolved.load(std::memory_order_relaxed)) {
            // A failure leaves the cache unresolved, so the next call tries again.
            m_basePath = deduce();
            m_resolved.store(true, std::memory_order_release);
        }
    }
    return m_basePath;
}

}  // namespace KZ
