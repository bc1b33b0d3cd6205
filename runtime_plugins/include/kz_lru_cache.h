#pragma once
// A cache of at most a fixed number of values by key text that evicts the
// least recently used entry. Not thread-safe: a vendor handler uses its own on
// its own thread.

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace KZ {

template <typename Element, typename Pointer>
class LRUCacheBase {
public:
    explicit LRUCacheBase(uint64_t capacity) : m_capacity(capacity) {}

    // The value of key, made the most recently used; nothing when absent.
    std::optional<Pointer> lookup(const std::string& key)
    {
        const auto found = m_positions.find(key);
        if (found == m_positions.end()) {
            return std::nullopt;
        }
        m_entries.splice(m_entries.begin(), m_entries, found->second);
        return found->second->second;
    }

    // Puts value first under key; a key already present only moves first and
    // keeps its value. Beyond the capacity the least recently used entry goes.
    void insert(const std::string& key, Pointer value)
    {
        const auto found = m_positions.find(key);
        if (found != m_positions.end()) {
            m_entries.splice(m_entries.begin(), m_entries, found->second);
            return;
        }
        m_entries.emplace_front(key, std::move(value));
        m_positions.emplace(key, m_entries.begin());
        if (m_entries.size() > m_capacity) {
            m_positions.erase(m_entries.back().first);
            m_entries.pop_back();
        }
    }

    // Removes the entry of key and hands its value over (a value that owns
    // what it points to leaves the cache with it); nothing when absent.
    std::optional<Pointer> take(const std::string& key)
    {
        const auto found = m_positions.find(key);
        if (found == m_positions.end()) {
            return std::nullopt;
        }
        std::optional<Pointer> value(std::move(found->second->second));
        m_entries.erase(found->second);
        m_positions.erase(found);
        return value;
    }

    void erase(const std::string& key)
    {
        const auto found = m_positions.find(key);
        if (found == m_positions.end()) {
            return;
        }
        m_entries.erase(found->second);
        m_positions.erase(found);
    }

    size_t size() const { return m_entries.size(); }
    uint64_t capacity() const { return m_capacity; }

    // Keys from the most to the least recently used.
    std::list<std::string> keys() const
    {
        std::list<std::string> ordered;
        for (const auto& entry : m_entries) {
            ordered.push_back(entry.first);
        }
        return ordered;
    }

private:
    using Entries = std::list<std::pair<std::string, Pointer>>;

    const uint64_t m_capacity;
    Entries m_entries;  // most recently used first
    std::unordered_map<std::string, typename Entries::iterator> m_positions;
};

}  // namespace KZ
