#include "Core/kz_server_zoo_cloud.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Core/kz_cloud_session.h"
#include "Core/kz_module_registrations.h"
#include "Utilities/kz_error_handling.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_trace.h"
#include "Utilities/kz_wait_interruption.h"
#include "Utilities/kz_zip_helpers.h"

namespace fs = std::filesystem;

namespace KZ {

namespace {

constexpr const char kPrefix[] = "AI server model zoo: ";

// Marks a model as just used; the clean-up evicts by this time.
void touch(const fs::path& lock_file)
{
    std::error_code ignored;
    fs::last_write_time(lock_file, fs::file_time_type::clock::now(), ignored);
}

// Takes the shared hold of a cache entry. Its exclusive holders (an install's
// renames, the clean-up) let go at once, but one that stalls (a process
// stopped meanwhile) must not hold a caller whose waits can be ended (Ctrl-C,
// from Python; a stopping server's handler): there the wait goes in short
// tries that run the thread's check, which may throw.
void entryHoldShared(file_shared_mutex& lock)
{
    if (!WaitInterruption::installed()) {
        lock.do_lock(false, false);
        return;
    }
    constexpr std::chrono::milliseconds kRetry(5);
    auto check_at = std::chrono::steady_clock::now() + WaitInterruption::kSlice;
    while (!lock.do_lock(false, true)) {
        std::this_thread::sleep_for(kRetry);
        if (std::chrono::steady_clock::now() >= check_at) {
            WaitInterruption::check();
            check_at = std::chrono::steady_clock::now() + WaitInterruption::kSlice;
        }
    }
}

// Whole milliseconds of a time-out in seconds, within the range of int; a
// time-out that is not positive (or not a number) gives 0.
int timeoutMs(double seconds)
{
    const double ms = seconds * 1000.0;
    if (!(ms > 0.0)) {
        return 0;
    }
    return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// A new, empty directory with a random decimal name below parent.
fs::path freshDirectory(const fs::path& parent, std::mt19937& random)
{
    std::uniform_int_distribution<uint64_t> draw;
    for (int i = 0; i < 10; ++i) {
        const fs::path candidate = parent / std::to_string(draw(random));
        if (fs::create_directory(candidate)) {
            return candidate;
        }
    }
    throw std::runtime_error("could not find non-existing directory");
}

// Deletes a directory tree when it leaves scope.
class RemovedOnExit {
public:
    explicit RemovedOnExit(fs::path path) : m_path(std::move(path)) {}
    ~RemovedOnExit()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    RemovedOnExit(const RemovedOnExit&) = delete;
    RemovedOnExit& operator=(const RemovedOnExit&) = delete;

private:
    fs::path m_path;
};

// Waits for a clean-up pass when it leaves scope; the pass's outcome is not looked at.
class PassWaiter {
public:
    explicit PassWaiter(std::future<void> pass) : m_pass(std::move(pass)) {}
    ~PassWaiter() { wait(); }
    PassWaiter(const PassWaiter&) = delete;
    PassWaiter& operator=(const PassWaiter&) = delete;
    void wait()
    {
        if (m_pass.valid()) {
            m_pass.wait();
        }
    }

private:
    std::future<void> m_pass;
};

std::string checksumText(const json& document)
{
    const json& checksum = document.at("Checksum");
    return checksum.is_string() ? checksum.get<std::string>() : checksum.dump();
}

// The place of one model in the cache and the lock that guards it.
struct CacheEntry {
    std::string name;         // organisation/zoo/model
    std::string address;      // the service
    std::string model_part;   // the archive's top folder and document name
    fs::path directory;       // the cached copy
    fs::path lock_file;
};

// Downloads and unpacks the model below the cache's staging directory and,
// when nobody uses the current copy, renames it into place under the
// exclusive lock: the copy is installed whole or not at all. True when it was
// installed.
bool downloadAndInstall(ModelZooCloud& zoo, const CacheEntry& entry, CloudSession& session, file_shared_mutex& lock,
                        std::mt19937& random)
{
    const fs::path staging = cloudZooStagingDir(zoo.rootDir());
    fs::create_directories(staging);
    const fs::path work = freshDirectory(staging, random);
    const RemovedOnExit work_removal(work);
    PassWaiter cleanup(zoo.zooCleanup());

    // Neither the archive nor what it unpacks to may be larger than the
    // whole cache is allowed to be, nor than the space left; a refusal on
    // the way leaves nothing, since the work directory goes with it.
    const uint64_t limit = zoo.cacheLimit();
    const fs::path archive = work / (entry.model_part + ".zip");
    session.modelDownload(entry.name, archive.string(), limit);
    {
        ZipReadHelper zip(archive.string());
        std::error_code space_error;
        const fs::space_info space = fs::space(work, space_error);
        zip.extractAllTo(work.string(), space_error ? limit : std::min<uint64_t>(limit, space.available));
    }
    const fs::path unpacked = work / entry.model_part;
    const ModelZooBase::ZooModelInfo fresh =
        ModelZooBase::modelFileLoad(unpacked / (entry.model_part + ".json"), entry.name);
    if (fresh.status != ModelZooBase::Loaded) {
        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, kPrefix + fresh.message);
    }
    fs::remove(archive);
    cleanup.wait();

    if (!lock.do_lock(true, true)) {
        return false;  // the current copy is in use: the new one is dropped
    }
    touch(entry.lock_file);
    // Both renames stay on the cache's file system, so each is atomic; the
    // previous copy is moved aside first and put back when the second fails.
    const fs::path previous = freshDirectory(staging, random);
    const RemovedOnExit previous_removal(previous);
    const bool had_copy = fs::exists(entry.directory);
    if (had_copy) {
        fs::rename(entry.directory, previous);
    }
    std::error_code install_error;
    fs::rename(unpacked, entry.directory, install_error);
    if (install_error) {
        if (had_copy) {
            std::error_code ignored;
            fs::rename(previous, entry.directory, ignored);
        }
        lock.do_unlock();
        throw fs::filesystem_error("Cannot install the cloud model " + entry.name, unpacked, entry.directory,
                                   install_error);
    }
    lock.do_unlock();
    return true;
}

// The result: the loaded document with the shared lock, named and patched.
ModelZooBase::ModelParamsPtr resultMake(ModelParams<ModelParamsWriteAccess>&& params, file_shared_mutex&& lock,
                                        const CacheEntry& entry, const ModelParamsReadAccess& overrides)
{
    auto holder = std::make_shared<ModelParamsWithLock>(std::move(params), std::move(lock));
    holder->params.paramSet("", "CloudModelName", entry.name, 0);
    return ModelZooBase::modelParamsPatch(ModelZooBase::ModelParamsPtr(holder, &holder->params), overrides,
                                          entry.directory);
}

}  // namespace

fs::path cloudZooStagingDir(const fs::path& root)
{
    return root / "__staging__";
}

ModelZooCloud::ModelZooCloud(bool clear_cache_on_destruction, double timeout_s, uint64_t cache_limit_bytes)
    : m_cache_limit(cache_limit_bytes), m_timeout_s(timeout_s), m_clear_cache_on_destruction(clear_cache_on_destruction)
{
    KZ_TRACE_SCOPE(CoreModelZoo, KZTrace::lvlDetailed, "CoreModelZoo::ModelZooCloud::constructor");
    m_root_dir = FileHelper::appdata_kz_dir() + "cloud_zoo_cache";
    FileHelper::dir_create_if_not_exist(m_root_dir.string());
    std::error_code space_error;
    const fs::space_info space = fs::space(m_root_dir.parent_path(), space_error);
    if (!space_error && space.available / 10 < m_cache_limit) {
        m_cache_limit = space.available / 10;
    }
}

ModelZooCloud::~ModelZooCloud()
{
    if (m_clear_cache_on_destruction) {
        clearCache();
    }
}

void ModelZooCloud::clearCache() noexcept
{
    try {
        fs::remove_all(m_root_dir);
        fs::create_directories(m_root_dir);
    } catch (const std::exception& error) {
        KZ_TRACE_POINT_PRINTF(CoreModelZoo, KZTrace::lvlDetailed, "CoreModelZoo::ModelZooCloud::clearCacheFailed",
                              "Failed to clear cloud model cache: %s", error.what());
    }
}

ModelZooBase::ModelParamsPtr ModelZooCloud::modelInfoGet(const std::string& model_name,
                                                         const ModelParamsReadAccess& overrides,
                                                         bool cached_copy_allowed, bool check_for_updates)
{
    KZ_TRACE_SCOPE_PRINTF(CoreModelZoo, KZTrace::lvlDetailed, "CoreModelZoo::ModelZooCloud::modelInfoGet", "%s",
                          model_name.c_str());
    if (modelTypeDeduce(model_name) != 1) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, std::string(kPrefix) + "Invalid cloud model name: " + model_name);
    }
    modelNameCheck(model_name);

    CacheEntry entry;
    entry.name = model_name;
    entry.address = overrides.CloudURL_exist(0) ? overrides.CloudURL_get(0) : std::string();
    if (entry.address.empty()) {
        entry.address = serviceAddressDefault();
    }
    if (entry.address.empty()) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                     std::string(kPrefix) + "no cloud service address for cloud model " + model_name +
                         ": the document names no \"CloudURL\" and KZ_CLOUD_ZOO_URL is not set");
    }
    const std::string cache_name = modelNameEncode(model_name, entry.address, ".", &entry.model_part);
    entry.directory = m_root_dir / cache_name;
    entry.lock_file = m_root_dir / (cache_name + ".lock");

    // The session refuses an unsafe address before the cache is touched.
    CloudSession session(overrides.CloudToken_get(0), entry.address, timeoutMs(m_timeout_s));
    file_shared_mutex lock(entry.lock_file.string());
    std::mt19937 random(std::random_device{}());

    using Clock = std::chrono::system_clock;
    Clock::time_point start = Clock::now();
    const bool checking = check_for_updates || !cached_copy_allowed;
    for (int attempt = 0;; ++attempt) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (!(elapsed < m_timeout_s)) {
            KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                         std::string(kPrefix) + "timeout getting cloud model: " + model_name);
        }
        entryHoldShared(lock);
        touch(entry.lock_file);

        if (fs::exists(entry.directory)) {
            const fs::path document = entry.directory / (entry.model_part + ".json");
            const bool found = fs::exists(document);
            ZooModelInfo cached = found ? modelFileLoad(document, model_name) : ZooModelInfo(LoadError, std::string());
            if (cached.status == Loaded) {
                if (!checking) {
                    return resultMake(std::move(cached.parameters), std::move(lock), entry, overrides);
                }
                switch (session.modelCheck(model_name, checksumText(cached.parameters.documentGet()))) {
                    case CloudSession::NoResponse:
                        if (cached_copy_allowed) {
                            return resultMake(std::move(cached.parameters), std::move(lock), entry, overrides);
                        }
                        KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED,
                                     std::string(kPrefix) + "No response from cloud server " + entry.address +
                                         " when checking model " + model_name);
                    case CloudSession::Outdated:
                        if (attempt > 0) {
                            return resultMake(std::move(cached.parameters), std::move(lock), entry, overrides);
                        }
                        break;
                    case CloudSession::UpToDate:
                        return resultMake(std::move(cached.parameters), std::move(lock), entry, overrides);
                }
            } else if (attempt > 0) {
                // A broken copy is downloaded again once; broken again, it is an error.
                if (!found) {
                    KZ_ERROR_ADD(ERROR, ERR_RESOURCE_ACCESS,
                                 std::string(kPrefix) + "Cannot find model parameters file " + entry.model_part +
                                     ".json" + " in the downloaded model archive for model " + model_name +
                                     " downloaded from " + entry.address);
                }
                KZ_ERROR_ADD(ERROR, ERR_OPERATION_FAILED, kPrefix + cached.message);
            }
        }

        lock.do_unlock();
        if (downloadAndInstall(*this, entry, session, lock, random)) {
            start = Clock::now();
        }
    }
}

}  // namespace KZ

ModelParamsWithLock::ModelParamsWithLock(KZ::ModelParams<KZ::ModelParamsWriteAccess>&& params_,
                                         KZ::file_shared_mutex&& lock_)
    : params(std::move(params_)), lock(std::move(lock_))
{
    KZ_TRACE_POINT(CoreModelZoo, KZTrace::lvlDetailed, "CoreModelZoo::ModelParamsWithLock::constructor");
}

ModelParamsWithLock::~ModelParamsWithLock()
{
    KZ_TRACE_POINT(CoreModelZoo, KZTrace::lvlDetailed, "CoreModelZoo::ModelParamsWithLock::destructor");
    std::error_code ignored;
    std::filesystem::last_write_time(lock.path(), std::filesystem::file_time_type::clock::now(), ignored);
    if (lock.locked()) {
        try {
            lock.do_unlock();
        } catch (...) {
            // Closing the file below releases the lock all the same.
        }
    }
}
