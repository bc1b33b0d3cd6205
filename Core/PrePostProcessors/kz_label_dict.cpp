#include "Core/PrePostProcessors/kz_label_dict.h"

#include <nlohmann/json.hpp>

#include "Utilities/kz_assert.h"
#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_model_parameters.h"

namespace KZ {

ClassLabelsRegistry& ClassLabelsRegistry::instance()
{
    static ClassLabelsRegistry registry;
    return registry;
}

std::shared_ptr<json> ClassLabelsRegistry::dictionaryGet(const ModelParamsReadAccess& params)
{
    const std::string path = params.LabelsPath_get(0);
    if (path.empty()) {
        return std::make_shared<json>(json::object());
    }

    const std::lock_guard<std::mutex> guard(m_lock);

    // A model whose checksum changed gets its labels read again.
    const std::string key = params.Checksum_exist(0) ? path + params.Checksum_get(0) : path;

    if (const auto found = m_index.find(key); found != m_index.end()) {
        m_entries.splice(m_entries.begin(), m_entries, found->second);
        return found->second->second;
    }

    // Nothing is inserted unless the file reads and parses as an object.
    json dict =
        JsonHelper::parse(FileHelper::file2string(path), __FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__);
    KZ_ASSERT(dict.is_object());
    auto shared = std::make_shared<json>(std::move(dict));

    m_entries.emplace_front(key, shared);
    m_index[key] = m_entries.begin();
    if (m_entries.size() > m_capacity) {
        m_index.erase(m_entries.back().first);
        m_entries.pop_back();
    }
    return shared;
}

}  // namespace KZ
