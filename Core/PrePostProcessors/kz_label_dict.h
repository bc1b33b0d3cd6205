#pragma once
// Process-wide registry of class-label dictionaries: each label file is read
// and parsed once per key (lookups that miss at once may each read it; the
// first to finish is kept) and shared, read-only, by every consumer. A forked
// child starts with an empty cache: a thread of the parent may have held its
// lock (reading a file) at the fork, and that thread is not in the child.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "Utilities/kz_fork_renewal.h"
#include "Utilities/kz_json_helpers.h"

namespace KZ {

class ModelParamsReadAccess;

class ClassLabelsRegistry {
public:
    static ClassLabelsRegistry& instance();

    // The dictionary named by POST_PROCESS "LabelsPath" (a JSON object), cached
    // under the path and the document's "Checksum"; a fresh empty object when
    // no path is given. Callers must not change the shared dictionary.
    std::shared_ptr<json> dictionaryGet(const ModelParamsReadAccess& params);

    ClassLabelsRegistry(const ClassLabelsRegistry&) = delete;
    ClassLabelsRegistry& operator=(const ClassLabelsRegistry&) = delete;

private:
    using Entry = std::pair<std::string, std::shared_ptr<json>>;

    ClassLabelsRegistry() = default;
    ~ClassLabelsRegistry() = default;

    struct Cache {
        std::mutex lock;  // held to look up and to insert, never while a file is read
        std::list<Entry> entries;  // most recently used first
        std::unordered_map<std::string, std::list<Entry>::iterator> index;
    };

    const size_t m_capacity = 100;
    std::unique_ptr<Cache> m_cache = std::make_unique<Cache>();
    // The inherited cache is let go unread, never destroyed.
    const ForkRenewal m_renewal{[this] {
        static_cast<void>(m_cache.release());
        m_cache = std::make_unique<Cache>();
    }};
};

}  // namespace KZ
