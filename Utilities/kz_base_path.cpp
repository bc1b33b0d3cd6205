#include "Utilities/kz_base_path.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_json_helpers.h"

namespace KZ {

const std::string* BasePath::m_basePath = nullptr;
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

// A settings file is found where a regular file or a directory of its name
// exists; a directory then fails to read with the file-reading error. A FIFO,
// socket or device of that name is passed over: reading a FIFO would block
// the first resolution, and with it every later caller, for ever.
bool settingsCandidateExists(const std::string& path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    return std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status);
}

}  // namespace

bool BasePath::configFileGet(std::string* config_path)
{
    std::string executable_directory;
    FileHelper::module_path(&executable_directory, nullptr, true);
    std::string candidate = FileHelper::path_with_slash(executable_directory) + kSettingsFileName;
    bool found = settingsCandidateExists(candidate);
    if (!found) {
        candidate = FileHelper::path_with_slash(currentDirectory()) + kSettingsFileName;
        found = settingsCandidateExists(candidate);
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
            m_basePath = new std::string(deduce());
            m_resolved.store(true, std::memory_order_release);
        }
    }
    return *m_basePath;
}

}  // namespace KZ
