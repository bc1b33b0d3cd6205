#pragma once
// Process-wide registry of class-label dictionaries: each label file is read
// and parsed once per key (lookups of a key being read wait for that read,
// and share its outcome) and shared, read-only, by every consumer. A forked
// child starts with an empty cache: a thread of the parent may have held its
// lock (reading a file) at the fork, and that thread is not in the child.
//
// Any peer of a server can make it read a model's label file (the label
// dictionary request, opening a stream), so what a read takes is bounded as
// a model document's is: a file above kLabelFileMaxBytes is refused without
// being read past that size, one whose parsed form would hold more than
// kLabelsMaxHeldBytes is refused before it is parsed, and the cached
// dictionaries together hold at most kCacheMaxHeldBytes (besides the most
// recently used one).

#include <cstddef>
#include <cstdint>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "Utilities/kz_fork_renewed.h"
#include "Utilities/kz_json_helpers.h"

namespace KZ {

class ModelParamsReadAccess;

class ClassLabelsRegistry {
public:
    // The largest label file read: that of a model document.
    static constexpr uint64_t kLabelFileMaxBytes = uint64_t{4} << 20;
    // The most one dictionary may hold once parsed: a file of the largest
    // size of one-letter labels holds about 11 times its bytes, one of a list
    // of empty maps about 30.
    static constexpr uint64_t kLabelsMaxHeldBytes = uint64_t{64} << 20;
    // The most the cached dictionaries hold together.
    static constexpr uint64_t kCacheMaxHeldBytes = uint64_t{64} << 20;

    static ClassLabelsRegistry& instance();

    // The dictionary named by POST_PROCESS "LabelsPath" (a JSON object), cached
    // under the path and the document's "Checksum"; a fresh empty object when
    // no path is given. Callers must not change the shared dictionary. A
    // file past the bounds above raises (id 27) naming the file and the bound.
    std::shared_ptr<json> dictionaryGet(const ModelParamsReadAccess& params);

    ClassLabelsRegistry(const ClassLabelsRegistry&) = delete;
    ClassLabelsRegistry& operator=(const ClassLabelsRegistry&) = delete;

private:
    struct Entry {
        std::string key;
        std::shared_ptr<json> dictionary;
        uint64_t held = 0;  // what the dictionary holds
    };
    using Reading = std::shared_future<std::shared_ptr<json>>;

    ClassLabelsRegistry() = default;
    ~ClassLabelsRegistry() = default;

    struct Cache {
        std::mutex lock;  // held to look up and to insert, never while a file is read
        std::list<Entry> entries;  // most recently used first
        std::unordered_map<std::string, std::list<Entry>::iterator> index;
        uint64_t held = 0;  // of all entries
        // Keys being read, and the read's outcome to come.
        std::map<std::string, Reading> reading;
    };

    // Reads and parses the label file at path within the bounds.
    static json dictionaryRead(const std::string& path);
    // Puts a dictionary in, evicting the least recently used past the bounds.
    void insertLocked(Cache& cache, const std::string& key, std::shared_ptr<json> dictionary, uint64_t held);

    const size_t m_capacity = 100;
    // The inherited cache is let go unread, never destroyed.
    ForkRenewed<Cache> m_cache;
};

}  // namespace KZ
