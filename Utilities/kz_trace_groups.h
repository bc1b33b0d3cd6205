#pragma once
// Trace groups: named level variables that a component's trace points compare
// against, and the registry that holds a module's groups together with the
// configuration read from "kz_trace.ini".

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace KZTrace {

// The level variable of a trace group. Trace points read it with relaxed
// loads; it is written by configuration and trace management.
using TraceLevelVar = std::atomic<uint32_t>;

// Trace levels: a point of level L is posted when its group's level is >= L.
enum TraceLevel : uint32_t {
    lvlNone = 0,
    lvlBasic = 1,
    lvlDetailed = 2,
    lvlFull = 3,
};

// "None", "Basic", "Detailed", "Full"; any other value reads "None".
const char* levelName(uint32_t level);

class TraceGroupsRegistry {
public:
    static constexpr size_t maxGroups = 1000;
    static constexpr size_t maxConfiguredEntries = 1000;
    static constexpr size_t configuredNameCapacity = 64;  // 63 significant characters and the terminator
    // Configured-entry count once the file was read (or could not be) and gave no group entry.
    static constexpr size_t configuredNone = static_cast<size_t>(-1);

    struct Group {
        TraceLevelVar* level;
        const char* name;
    };

    struct ConfiguredEntry {
        uint32_t level;
        char name[configuredNameCapacity];
    };

    TraceGroupsRegistry();
    TraceGroupsRegistry(const TraceGroupsRegistry&) = delete;
    TraceGroupsRegistry& operator=(const TraceGroupsRegistry&) = delete;

    // Appends the group and gives it its configured level. A group already
    // present (same level variable, same name) is left as it is, so a module
    // can safely register a group from several places. Returns false when the
    // registry is full and the group was not taken.
    bool registerGroup(TraceLevelVar* level, const char* name);

    // Reads "traces/kz_trace.ini" of the application-data directory into the
    // configured entries and the switches.
    void loadConfig();

    // Gives the group at index its configured level, reading the file first
    // when it has not been read.
    void applyConfig(size_t index);

    // Every registered group takes the level of the first pair naming it
    // (without regard to case), or None when no pair names it.
    void traceGroupsApply(const std::vector<std::pair<std::string, unsigned>>& levels);

    // Registers here the groups of another registry that are not yet present;
    // returns the groups that were added, in the other registry's order.
    std::vector<Group> addGroupsOf(const TraceGroupsRegistry& other);

    // Removes the groups of another registry from this one; the last group
    // moves into each freed slot.
    void removeGroupsOf(const TraceGroupsRegistry& other);

    // Snapshot of the registered groups in registry order.
    std::vector<Group> groups() const;
    size_t groupCount() const;

    // 0 before the file was read, configuredNone when it gave no group entry.
    size_t configuredCount() const;
    std::vector<ConfiguredEntry> configuredEntries() const;

    bool statisticsEnabled() const { return m_statistics.load(std::memory_order_relaxed); }
    bool immediateFlushEnabled() const { return m_immediate_flush.load(std::memory_order_relaxed); }
    bool stdoutEnabled() const { return m_to_stdout.load(std::memory_order_relaxed); }

    // Path of the configuration file.
    static std::string configPath();

    // Fork handlers (see kz_fork_guard): a child never inherits a held lock.
    void forkPrepare() { m_lock.lock(); }
    void forkParent() { m_lock.unlock(); }
    void forkChild() { m_lock.unlock(); }

private:
    bool registerLocked(TraceLevelVar* level, const char* name);
    bool containsLocked(const TraceLevelVar* level, const char* name) const;
    void loadConfigLocked();
    void applyConfigLocked(size_t index);

    // Registration, configuration and merges are rare; the lock keeps the
    // slot arrays consistent for the writer thread that lists them in the
    // trace-file header. Trace points never take it.
    mutable std::mutex m_lock;
    std::atomic<bool> m_statistics{false};
    std::atomic<bool> m_immediate_flush{false};
    std::atomic<bool> m_to_stdout{false};
    size_t m_group_count = 0;
    std::array<Group, maxGroups> m_groups{};
    std::array<ConfiguredEntry, maxConfiguredEntries> m_configured{};
    size_t m_configured_count = 0;
};

// Registers a group of this module in the effective tracing facility's
// registry (see manageTracingFacility).
bool traceGroupRegister(TraceLevelVar* level, const char* name);

// Registers a fixed list of groups, in list order, when constructed. A module
// defines one such object (or calls traceGroupRegister from one init
// function) so that its registry order never depends on the order in which
// separate source files are initialised.
class TraceGroupsRegistration {
public:
    TraceGroupsRegistration(std::initializer_list<TraceGroupsRegistry::Group> groups);
};

}  // namespace KZTrace

// A trace group is one level variable per module, named __kz_trace_<group>.
// Declare it where the component's sources can see it, define it in exactly
// one source file of the module, and register it from the module's single
// registration list (KZ_TRACE_GROUP_ENTRY inside a TraceGroupsRegistration).
#define KZ_TRACE_GROUP_DECLARE(group) extern ::KZTrace::TraceLevelVar __kz_trace_##group
#define KZ_TRACE_GROUP_DEFINE(group) ::KZTrace::TraceLevelVar __kz_trace_##group { 0 }
#define KZ_TRACE_GROUP_ENTRY(group) \
    ::KZTrace::TraceGroupsRegistry::Group { &__kz_trace_##group, #group }
#define KZ_TRACE_GROUP_REGISTER(group) ::KZTrace::traceGroupRegister(&__kz_trace_##group, #group)
