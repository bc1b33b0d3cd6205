#pragma once
// The zoo keeper: the one owner of the model zoos of a process (one local zoo
// per directory, the single cloud zoo), which resolves a request to open a
// model by the form of its name and carries out zoo management. The core
// system builds it empty; zoos are made on first request.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Core/kz_server_zoo_base.h"

namespace KZ {

class ModelZooLocal;
class ModelZooCloud;

class ModelZooKeeper {
public:
    using ModelZooLocalPtr = std::shared_ptr<ModelZooLocal>;
    using ModelZooCloudPtr = std::shared_ptr<ModelZooCloud>;

    // Settings of the keeper's cloud zoo.
    static constexpr double cloudTimeoutS = 30.0;
    static constexpr uint64_t cloudCacheLimitBytes = 1073741824;  // 1 GiB

    ModelZooKeeper() = default;
    ModelZooKeeper(const ModelZooKeeper&) = delete;
    ModelZooKeeper& operator=(const ModelZooKeeper&) = delete;

    // The local zoo of the directory text ("" means "."), made (unscanned) on
    // first request. The text is the key: "." and "./" are two zoos.
    ModelZooLocalPtr localZooGet(const std::string& directory);

    // The process's cloud zoo, made on first request.
    ModelZooCloudPtr cloudZooGet();

    // Resolves {"name": ..., "config": {...}} to a document: a local name in
    // local_zoo, a cloud name in cloud_zoo (always checked for updates; a
    // "CloudURL" other than the configured service is refused before any
    // request). Raises for a missing or ill-formed name. The config may lower
    // the limits on suppression's work, not raise them
    // (Core/kz_server_override_bounds.h).
    static ModelZooBase::ModelParamsPtr modelInfoGet(const json& request, ModelZooLocalPtr& local_zoo,
                                                     ModelZooCloudPtr& cloud_zoo);
    // The same, taking the request's config over rather than a copy of it
    // (what a peer sent is not copied on its way).
    static ModelZooBase::ModelParamsPtr modelInfoGet(json&& request, ModelZooLocalPtr& local_zoo,
                                                     ModelZooCloudPtr& cloud_zoo);

    // "rescan": rescans every local zoo, then empties the runtime-agent cache;
    // "cache_dump": the agent cache's report (the result). Null otherwise.
    json zooManage(json arguments);

private:
    // The document of the model named in request, patched with overrides.
    static ModelZooBase::ModelParamsPtr modelInfoOf(const json& request, json overrides,
                                                    ModelZooLocalPtr& local_zoo, ModelZooCloudPtr& cloud_zoo);
    // The document of a model by name, patched with the overrides.
    static ModelZooBase::ModelParamsPtr modelResolve(const std::string& name, const ModelParamsReadAccess& overrides,
                                                     ModelZooLocalPtr& local_zoo, ModelZooCloudPtr& cloud_zoo);

    std::map<std::string, ModelZooLocalPtr> m_local_zoos;  // by zoo directory text
    ModelZooCloudPtr m_cloud_zoo;                           // made on first request
    std::mutex m_mutex;                                     // guards both
};

}  // namespace KZ
