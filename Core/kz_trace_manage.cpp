#include "Core/kz_trace_manage.h"

#include <fcntl.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Core/kz_module_registrations.h"
#include "Utilities/kz_regular_file_open.h"
#include "Utilities/kz_trace.h"
#include "Utilities/kz_utf8.h"

namespace KZ {

namespace {

json levelsGet(KZTrace::TracingFacility& facility)
{
    json levels = json::object();
    for (const auto& group : facility.groups().groups()) {
        levels[group.name] = KZTrace::levelName(group.level->load(std::memory_order_relaxed));
    }
    return levels;
}

void levelsSet(KZTrace::TracingFacility& facility, const json& config)
{
    std::vector<std::pair<std::string, unsigned>> levels;
    // null and an empty array stand for an empty object; any other
    // non-object raises the JSON library's type error here.
    if (!config.is_null() && !(config.is_array() && config.empty())) {
        for (const auto& [name, level] : config.get_ref<const json::object_t&>()) {
            // Booleans read as 0 or 1, fractional levels are truncated, and
            // anything that is not a number raises. A level outside the table
            // (None to Full) raises too: a negative one must not wrap round,
            // and a larger one would trace everything while config_get
            // reports None.
            if (!jsonNumberFits<unsigned>(level) || level.get<unsigned>() > KZTrace::lvlFull) {
                throw json::out_of_range::create(406,
                                                 "trace level " + level.dump() + " of '" + name +
                                                     "' is out of range (0 to " + std::to_string(KZTrace::lvlFull) +
                                                     ")",
                                                 nullptr);
            }
            levels.emplace_back(name, level.get<unsigned>());
        }
    }
    facility.groups().traceGroupsApply(levels);
    if (!levels.empty()) {
        // A fresh trace file, whose header lists the new levels.
        facility.reopenAndWait(true);
    }
}

// A byte position or count of a "trace_read" request, or absent when it has
// none. A number that no byte count can be (negative, or beyond 64 bits) is
// refused like a level out of range: converting it would wrap round, or for a
// fraction be undefined.
size_t rangeMemberGet(const json& range, const char* member, size_t absent)
{
    if (!range.is_object() || !range.contains(member)) {
        return absent;
    }
    const json& value = range.at(member);
    if (!jsonNumberFits<uint64_t>(value)) {
        throw json::out_of_range::create(
            406, std::string("trace_read ") + member + " " + value.dump() + " is out of range", nullptr);
    }
    return value.get<size_t>();
}

std::string traceFileRead(KZTrace::TracingFacility& facility, const json& range)
{
    const size_t offset = rangeMemberGet(range, "offset", 0);
    const size_t size = rangeMemberGet(range, "size", std::numeric_limits<size_t>::max());
    facility.flushAndWait(true);
    if (!facility.hasOwnFile() || !facility.ownFileIsOpen()) {
        return {};
    }
    // Read by name: whatever stands there now is opened without waiting and
    // without following a link, and read only when it is a regular file.
    const RegularFileOpened file = regularFileOpen(facility.ownFileName(), O_RDONLY, FinalLink::Refuse);
    if (!file.descriptor) {
        return {};
    }
    const uint64_t length = static_cast<uint64_t>(file.status.st_size);
    if (offset >= length) {
        return {};
    }
    std::string text;
    if (!descriptorReadRange(file.descriptor.get(), offset, std::min<uint64_t>(size, length - offset), text)) {
        return {};
    }
    // The text travels as a JSON string: a range that splits a character, or
    // bytes some trace message carried, must not make the answer unserialisable.
    return utf8Repaired(text);
}

}  // namespace

json traceManageRequest(const json& request)
{
    moduleRegistrationsEnsure();
    KZ_TRACE_SCOPE(CoreRuntime, KZTrace::lvlDetailed, "CoreRuntime::traceManage");
    json response;  // null
    KZTrace::TracingFacility* const facility = manageTracingFacility(nullptr).first;
    if (!request.is_object() || facility == nullptr) {
        return response;
    }
    if (request.contains("config_get")) {
        response["config_get"] = levelsGet(*facility);
    }
    if (request.contains("config_set")) {
        levelsSet(*facility, request.at("config_set"));
    }
    if (request.contains("trace_read")) {
        response["trace_read"] = traceFileRead(*facility, request.at("trace_read"));
    }
    return response;
}

}  // namespace KZ
