/*
 * Keeps the table of trace groups, each a level variable with a name, and sets their levels from
 * an ini file or from a list handed in. The first registration that needs the configuration reads
 * the file under the registry's lock, and the parsed entries then serve later registrations.
 * Registering fills a slot, applies the matching entry and only then counts the slot. Public
 * methods take the lock and the Locked helpers expect it held, since the mutex is not recursive.
 * Registries can also take over or drop each other's groups, working from a copy of the other's
 * table.
 */
#include "Utilities/kz_trace_groups.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <sstream>

#include "Utilities/kz_file_utilities.h"
#include "Utilities/kz_regular_file_open.h"
#include "Utilities/kz_trace_facility.h"

namespace KZTrace {

namespace {

// Only blanks and tabs are trimmed: a carriage return stays part of a value.
std::string trimBlanks(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The value arrives lower-cased, so "YES" counts as on; any other word, "on" included, means off.
bool switchValue(const std::string& value)
{
    return value == "yes" || value == "true" || value == "1";
}

// An unknown or empty word gives lvlNone, so an entry with a misspelt level switches its group off
// rather than leaving it alone.
uint32_t levelFromWord(const std::string& value)
{
    if (value == "basic") {
        return lvlBasic;
    }
    if (value == "detailed") {
        return lvlDetailed;
    }
    if (value == "full") {
        return lvlFull;
    }
    return lvlNone;
}

bool isCommentOrShort(const std::string& line)
{
    // The size test comes first so that line[0] exists. Markers count only in the first column: "
    // #a=full" is parsed as an entry with the key "#a".
    return line.size() < 2 || line[0] == '#' || line[0] == ';' || line.compare(0, 2, "//") == 0;
}

}  // namespace

const char* levelName(uint32_t level)
{
    switch (level) {
    case lvlBasic:
        return "Basic";
    case lvlDetailed:
        return "Detailed";
    case lvlFull:
        return "Full";
    default:
        return "None";
    }
}

TraceGroupsRegistry::TraceGroupsRegistry() = default;

std::string TraceGroupsRegistry::configPath()
{
    // No separator is added before "traces/", so the directory text has to end in a slash itself.
    return KZ::FileHelper::appdata_kz_dir() + "traces/" + "kz_trace.ini";
}

bool TraceGroupsRegistry::registerGroup(TraceLevelVar* level, const char* name)
{
    const std::lock_guard<std::mutex> guard(m_lock);
    return registerLocked(level, name);
}

// A group is the pair of variable and exact name; the same name with another variable is a
// different group.
bool TraceGroupsRegistry::containsLocked(const TraceLevelVar* level, const char* name) const
{
    for (size_t i = 0; i < m_group_count; ++i) {
        if (m_groups[i].level == level && std::strcmp(m_groups[i].name, name) == 0) {
            return true;
        }
    }
    return false;
}

bool TraceGroupsRegistry::registerLocked(TraceLevelVar* level, const char* name)
{
    if (level == nullptr || name == nullptr) {
        return false;
    }
    if (containsLocked(level, name)) {
        return true;
    }
    if (m_group_count >= maxGroups) {
        return false;  // a group beyond the last slot keeps its level
    }
    // Only the pointers are stored, so the variable and the name text must outlive their stay in
    // the table.
    m_groups[m_group_count] = Group{level, name};
    // Runs before the count grows: the new group sits at index m_group_count, which is the slot
    // passed here.
    applyConfigLocked(m_group_count);
    ++m_group_count;
    return true;
}

// Rereads the file but changes no registered group's level; applyConfig does that, one index at a
// time.
void TraceGroupsRegistry::loadConfig()
{
    const std::lock_guard<std::mutex> guard(m_lock);
    loadConfigLocked();
}

void TraceGroupsRegistry::loadConfigLocked()
{
    // Set before anything can fail, so a missing or unreadable file is remembered as "nothing
    // configured" and is not tried again at each registration.
    m_configured_count = configuredNone;
    std::istringstream in;
    try {
        // Anything but a regular file counts as missing, also one put in
        // place while the file is opened: a FIFO would block the module's
        // static initialisation.
        const KZ::RegularFileOpened opened =
            KZ::regularFileOpen(configPath(), O_RDONLY, KZ::FinalLink::Follow);
        std::string text;
        if (!opened.descriptor ||
            !KZ::descriptorReadRange(opened.descriptor.get(), 0, std::numeric_limits<uint64_t>::max(), text)) {
            return;
        }
        in.str(std::move(text));
    } catch (const std::exception&) {
        return;  // no application-data directory: nothing configured
    }

    size_t entries = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (isCommentOrShort(line)) {
            continue;
        }
        // The first equals sign splits the line: "a = b=c" gives the key "a" and the value "b=c".
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = trimBlanks(line.substr(0, equals));
        std::string value = trimBlanks(line.substr(equals + 1));
        std::transform(value.begin(), value.end(), value.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

        // Switch keys are matched with exact case, unlike group names. A switch absent from the
        // file keeps its current value, and switches still work once the entry table is full.
        if (key == "__TraceStatisticsEnable") {
            m_statistics.store(switchValue(value), std::memory_order_relaxed);
        } else if (key == "__TraceImmediateFlush") {
            m_immediate_flush.store(switchValue(value), std::memory_order_relaxed);
        } else if (key == "__TraceToStdout") {
            m_to_stdout.store(switchValue(value), std::memory_order_relaxed);
        } else if (entries < maxConfiguredEntries) {
            ConfiguredEntry& entry = m_configured[entries++];
            // Clearing the whole entry leaves the last byte of the name zero, which strncpy does
            // not write for a key that fills the buffer. Longer keys are cut.
            entry = ConfiguredEntry{};
            entry.level = levelFromWord(value);
            std::strncpy(entry.name, key.c_str(), configuredNameCapacity - 1);
        }
    }
    // Zero is reserved for "not read yet", so a file without group entries must store the marker
    // instead.
    m_configured_count = entries == 0 ? configuredNone : entries;
}

void TraceGroupsRegistry::applyConfig(size_t index)
{
    const std::lock_guard<std::mutex> guard(m_lock);
    if (index < m_group_count) {
        applyConfigLocked(index);
    }
}

void TraceGroupsRegistry::applyConfigLocked(size_t index)
{
    if (m_configured_count == 0) {
        loadConfigLocked();
    }
    if (m_configured_count == 0 || m_configured_count == configuredNone) {
        return;
    }
    const Group& group = m_groups[index];
    // The first matching entry wins, ignoring case; a group without an entry keeps the level it
    // had.
    for (size_t i = 0; i < m_configured_count; ++i) {
        if (::strcasecmp(m_configured[i].name, group.name) == 0) {
            group.level->store(m_configured[i].level, std::memory_order_relaxed);
            return;
        }
    }
}

// Unlike the file's entries, this list is complete: a registered group it does not name is set to
// lvlNone. For duplicate names the first pair counts.
void TraceGroupsRegistry::traceGroupsApply(const std::vector<std::pair<std::string, unsigned>>& levels)
{
    const std::lock_guard<std::mutex> guard(m_lock);
    for (size_t i = 0; i < m_group_count; ++i) {
        uint32_t level = lvlNone;
        for (const auto& pair : levels) {
            if (::strcasecmp(pair.first.c_str(), m_groups[i].name) == 0) {
                level = pair.second;
                break;
            }
        }
        m_groups[i].level->store(level, std::memory_order_relaxed);
    }
}

std::vector<TraceGroupsRegistry::Group> TraceGroupsRegistry::addGroupsOf(const TraceGroupsRegistry& other)
{
    if (&other == this) {
        return {};
    }
    // The copy is taken, and the other registry's lock released, before this one's is acquired.
    // Two registries adding each other's groups on two threads therefore cannot deadlock.
    const std::vector<Group> theirs = other.groups();
    std::vector<Group> added;
    const std::lock_guard<std::mutex> guard(m_lock);
    for (const Group& group : theirs) {
        // registerLocked also returns true for a group already present, so this check keeps such
        // groups out of the returned list.
        if (containsLocked(group.level, group.name)) {
            continue;
        }
        if (registerLocked(group.level, group.name)) {
            added.push_back(group);
        }
    }
    return added;
}

void TraceGroupsRegistry::removeGroupsOf(const TraceGroupsRegistry& other)
{
    if (&other == this) {
        return;
    }
    const std::vector<Group> theirs = other.groups();
    const std::lock_guard<std::mutex> guard(m_lock);
    for (const Group& group : theirs) {
        for (size_t i = 0; i < m_group_count; ++i) {
            if (m_groups[i].level == group.level && std::strcmp(m_groups[i].name, group.name) == 0) {
                // The last group fills the gap, so order is not kept: removing B from A B C D
                // leaves A D C. One hit is enough, as registration admits no duplicates.
                m_groups[i] = m_groups[m_group_count - 1];
                --m_group_count;
                break;
            }
        }
    }
}

std::vector<TraceGroupsRegistry::Group> TraceGroupsRegistry::groups() const
{
    const std::lock_guard<std::mutex> guard(m_lock);
    return std::vector<Group>(m_groups.begin(), m_groups.begin() + static_cast<std::ptrdiff_t>(m_group_count));
}

size_t TraceGroupsRegistry::groupCount() const
{
    const std::lock_guard<std::mutex> guard(m_lock);
    return m_group_count;
}

size_t TraceGroupsRegistry::configuredCount() const
{
    const std::lock_guard<std::mutex> guard(m_lock);
    // The raw count: 0 before the first load, or the configuredNone marker, so it is not always a
    // number of entries.
    return m_configured_count;
}

std::vector<TraceGroupsRegistry::ConfiguredEntry> TraceGroupsRegistry::configuredEntries() const
{
    const std::lock_guard<std::mutex> guard(m_lock);
    if (m_configured_count == 0 || m_configured_count == configuredNone) {
        return {};
    }
    return std::vector<ConfiguredEntry>(m_configured.begin(),
                                        m_configured.begin() + static_cast<std::ptrdiff_t>(m_configured_count));
}

bool traceGroupRegister(TraceLevelVar* level, const char* name)
{
    // With a host's substitute installed, the group lands in the host's registry, not in the
    // module's own.
    TracingFacility* facility = effectiveFacility();
    return facility != nullptr && facility->groups().registerGroup(level, name);
}

TraceGroupsRegistration::TraceGroupsRegistration(std::initializer_list<TraceGroupsRegistry::Group> groups)
{
    for (const auto& group : groups) {
        // The result is dropped: a group that finds no slot simply keeps its level.
        traceGroupRegister(group.level, group.name);
    }
}

}  // namespace KZTrace
