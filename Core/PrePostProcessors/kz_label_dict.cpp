#include "Core/PrePostProcessors/kz_label_dict.h"

#include <nlohmann/json.hpp>

#include "Utilities/kz_assert.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_model_parameters.h"

namespace KZ {

ClassLabelsRegistry& ClassLabelsRegistry::instance()
{
    // Never destroyed: an engine thread may still look labels up while the
    // process exits.
    static ClassLabelsRegistry* const registry = new ClassLabelsRegistry();
    return *registry;
}

std::shared_ptr<json> ClassLabelsRegistry::dictionaryGet(const ModelParamsReadAccess& params)
{
    const std::string path = params.LabelsPath_get(0);
    if (path.empty()) {
        return std::make_shared<json>(json::object());
    }

    Cache& cache = *m_cache;
    // A model whose checksum changed gets its labels read again.
    const std::string key = params.Checksum_exist(0) ? path + params.Checksum_get(0) : path;
    const auto cached = [&cache, &key]() -> std::shared_ptr<json> {
        const auto found = cache.index.find(key);
        if (found == cache.index.end()) {
            return nullptr;
        }
        cache.entries.splice(cache.entries.begin(), cache.entries, found->second);
        return found->second->second;
    };
    {
        const std::lock_guard<std::mutex> guard(cache.lock);
        if (auto found = cached()) {
            return found;
        }
    }

    // Read and parsed without the lock: a large or slow label file holds up
    // no other lookup (a stream being opened, a peer's request). Nothing is
    // inserted unless the file reads and parses as an object.
    json dict =
        JsonHelper::parse(FileHelper::file2string(path), __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__);
    KZ_ASSERT(dict.is_object());
    auto shared = std::make_shared<json>(std::move(dict));

    const std::lock_guard<std::mutex> guard(cache.lock);
    // Another lookup of the key may have read it meanwhile: every caller
    // shares the dictionary that went in first.
    if (auto found = cached()) {
        return found;
    }
    cache.entries.emplace_front(key, shared);
    cache.index[key] = cache.entries.begin();
    if (cache.entries.size() > m_capacity) {
        cache.index.erase(cache.entries.back().first);
        cache.entries.pop_back();
    }
    return shared;
}

}  // namespace KZ
