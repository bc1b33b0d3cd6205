/*
 * Hands out shared model zoos, made on demand, and turns a request to open a model into a
 * model-parameter document. Both public lookups end in one private step, which reads the name and
 * the overrides, lets the form of the name choose the zoo, and bounds the document that comes
 * back. The lookups are static and use only the zoo pointers they are given, so the caller must
 * have filled the one its model needs. Zoo creation and the rescan share the zoo map under the
 * keeper's mutex.
 */
#include "Core/kz_server_zoo.h"

#include <vector>

#include "Core/kz_agent_cache.h"
#include "Core/kz_core_system.h"
#include "Core/kz_server_zoo_cloud.h"
#include "Core/kz_server_override_bounds.h"
#include "Core/kz_server_zoo_local.h"
#include "Utilities/kz_error_handling.h"

namespace KZ {

ModelZooKeeper::ModelZooLocalPtr ModelZooKeeper::localZooGet(const std::string& directory)
{
    const std::string key = directory.empty() ? std::string(".") : directory;
    const std::lock_guard<std::mutex> guard(m_mutex);
    // A new key gets a null pointer here, filled in below under the same lock, so two threads
    // asking at once receive the same zoo.
    ModelZooLocalPtr& zoo = m_local_zoos[key];
    if (!zoo) {
        zoo = std::make_shared<ModelZooLocal>(key);
    }
    return zoo;
}

ModelZooKeeper::ModelZooCloudPtr ModelZooKeeper::cloudZooGet()
{
    const std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_cloud_zoo) {
        // The false keeps the cache directory on disk when the zoo is destroyed. The constructor
        // may lower the limit to a tenth of the free space: 5 GiB free gives 0.5 GiB.
        m_cloud_zoo = std::make_shared<ModelZooCloud>(false, cloudTimeoutS, cloudCacheLimitBytes);
    }
    return m_cloud_zoo;
}

ModelZooBase::ModelParamsPtr ModelZooKeeper::modelInfoGet(const json& request, ModelZooLocalPtr& local_zoo,
                                                          ModelZooCloudPtr& cloud_zoo)
{
    const bool configured = request.is_object() && request.contains("config");
    return modelInfoOf(request, configured ? request.at("config") : json::object(), local_zoo, cloud_zoo);
}

ModelZooBase::ModelParamsPtr ModelZooKeeper::modelInfoGet(json&& request, ModelZooLocalPtr& local_zoo,
                                                          ModelZooCloudPtr& cloud_zoo)
{
    json overrides = json::object();
    if (request.is_object() && request.contains("config")) {
        // Leaves "config" null in the request but "name" intact, which is read afterwards.
        overrides = std::move(request.at("config"));
    }
    return modelInfoOf(request, std::move(overrides), local_zoo, cloud_zoo);
}

ModelZooBase::ModelParamsPtr ModelZooKeeper::modelInfoOf(const json& request, json overrides_document,
                                                         ModelZooLocalPtr& local_zoo, ModelZooCloudPtr& cloud_zoo)
{
    if (!request.is_object() || !request.contains("name")) {
        KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Model name in not specified");
    }
    const std::string name = request.at("name").get<std::string>();
    const OverrideBounds bounds(overrides_document);
    const ModelParamsReadAccess overrides(overrides_document);

    ModelZooBase::ModelParamsPtr params = modelResolve(name, overrides, local_zoo, cloud_zoo);
    // Must come last: the lookup merges the config into the document, so bounds applied earlier
    // would miss those values.
    bounds.apply(*params);
    return params;
}

ModelZooBase::ModelParamsPtr ModelZooKeeper::modelResolve(const std::string& name,
                                                          const ModelParamsReadAccess& overrides,
                                                          ModelZooLocalPtr& local_zoo, ModelZooCloudPtr& cloud_zoo)
{
    // By its slashes, "a" is local, "a/b/c" is cloud, and "a/b" falls to the default.
    switch (ModelZooBase::modelTypeDeduce(name)) {
        case 0:
            return local_zoo->modelInfoGet(name, overrides);
        case 1: {
            // A server fetches only from the service it was set up with:
            // a client must not send the server's requests elsewhere.
            const std::string configured = ModelZooCloud::serviceAddressDefault();
            // An empty "CloudURL" counts as none. The comparison is of exact text, so even an
            // added trailing slash is refused.
            const std::string requested = overrides.CloudURL_exist(0) ? overrides.CloudURL_get(0) : std::string();
            if (!requested.empty() && requested != configured) {
                KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER,
                             "AI server model zoo: cloud model " + name + " requested from '" + requested +
                                 "', which is not the cloud service of this server");
            }
            // With false, an unanswered update check is an error even when a cached copy exists.
            return cloud_zoo->modelInfoGet(name, overrides, false, true);
        }
        default:
            KZ_ERROR_ADD(ERROR, ERR_INCORRECT_PARAMETER, "Ill-formed model name (neither local, nor cloud): " + name);
    }
}

json ModelZooKeeper::zooManage(json arguments)
{
    json result;
    if (!arguments.is_object()) {
        return result;
    }
    if (arguments.contains("rescan")) {
        // The zoos are scanned without the keeper's lock: a scan of a large
        // zoo must not hold up a server that takes its zoos meanwhile.
        std::vector<ModelZooLocalPtr> zoos;
        {
            const std::lock_guard<std::mutex> guard(m_mutex);
            for (const auto& [directory, zoo] : m_local_zoos) {
                zoos.push_back(zoo);
            }
        }
        for (const ModelZooLocalPtr& zoo : zoos) {
            zoo->rescanModelZooDir();
        }
        CoreSystem::instance()->agentCache()->clear(std::string());
    }
    if (arguments.contains("cache_dump")) {
        // With both keys present, the report is taken after the rescan has cleared the cache.
        result = CoreSystem::instance()->agentCache()->cacheDump();
    }
    return result;
}

}  // namespace KZ
