#pragma once
// The cloud model zoo: models named organisation/zoo/model are fetched from a
// cloud model-zoo service and kept in a download cache in the
// application-data directory, shared by every process of the user. A fetched
// document keeps a shared lock on its cached copy for as long as it lives, so
// neither a newer download nor the cache clean-up replaces files in use.

#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <tuple>

#include "Core/kz_server_zoo_base.h"
#include "Utilities/kz_file_lock.h"

namespace KZ {

class ModelZooCloud : public ModelZooBase {
public:
    // Creates the cache directory. The cache limit becomes a tenth of the
    // space available there when that is smaller than cache_limit_bytes.
    ModelZooCloud(bool clear_cache_on_destruction, double timeout_s, uint64_t cache_limit_bytes);
    virtual ~ModelZooCloud();

    ModelZooCloud(const ModelZooCloud&) = delete;
    ModelZooCloud& operator=(const ModelZooCloud&) = delete;

    // The document of a cloud model, downloaded when it is not cached (or, when
    // check_for_updates is set or no cached copy is allowed, when the service
    // reports a newer version). Overrides: "CloudURL" names the service
    // (default: serviceAddressDefault()), "CloudToken" the access token, and
    // their runtime-overridable parameters are merged into the result. On a
    // thread with an interruption check (Utilities/kz_wait_interruption.h)
    // the waits for the service and for the cached copy's lock run it; what
    // it throws ends them, with nothing held.
    ModelParamsPtr modelInfoGet(const std::string& model_name, const ModelParamsReadAccess& overrides,
                                bool cached_copy_allowed, bool check_for_updates);

    // Organisation, zoo and model of organisation/zoo/model.
    static std::tuple<std::string, std::string, std::string> modelNameSplit(const std::string& model_name);

    // Raises (id 5) unless the name has three parts, each neither empty nor
    // "." nor "..", made of letters, digits, "-", "_" and ".".
    static void modelNameCheck(const std::string& model_name);

    // The cache name: the address without its scheme, then organisation, zoo
    // and model, each percent-encoded and joined by separator. The parts'
    // own dots are encoded too, so two names never share a cache entry.
    // model_part, when given, receives the model part as the archive names it.
    static std::string modelNameEncode(const std::string& model_name, const std::string& address,
                                       const std::string& separator, std::string* model_part = nullptr);

    // The service used when a document names no "CloudURL": the environment
    // variable KZ_CLOUD_ZOO_URL, empty when unset.
    static std::string serviceAddressDefault();

    // Starts a background clean-up pass unless one runs already (in any
    // process); the future is ready at once then.
    std::future<void> zooCleanup();

    // Deletes every cached model and lock file; never raises.
    void clearCache() noexcept;

    const std::filesystem::path& rootDir() const { return m_root_dir; }
    uint64_t cacheLimit() const { return m_cache_limit; }

private:
    uint64_t m_cache_limit;
    double m_timeout_s;
    bool m_clear_cache_on_destruction;
};

// The clean-up pass over the cache at root, keeping it within limit bytes.
void cloudZooCleanupPass(const std::filesystem::path& root, uint64_t limit);

// The directory below the cache root where downloads are unpacked before
// they are renamed into place.
std::filesystem::path cloudZooStagingDir(const std::filesystem::path& root);

}  // namespace KZ

// A fetched document together with the shared lock on its cached copy.
struct ModelParamsWithLock {
    ModelParamsWithLock(KZ::ModelParams<KZ::ModelParamsWriteAccess>&& params_, KZ::file_shared_mutex&& lock_);
    // Marks the model as just used, then releases the lock.
    ~ModelParamsWithLock();
    ModelParamsWithLock(const ModelParamsWithLock&) = delete;
    ModelParamsWithLock& operator=(const ModelParamsWithLock&) = delete;

    KZ::ModelParams<KZ::ModelParamsWriteAccess> params;
    KZ::file_shared_mutex lock;
};
