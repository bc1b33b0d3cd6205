#include "Utilities/kz_error_handling.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "Utilities/kz_file_logger.h"
#include "Utilities/kz_fork_guard.h"
#include "Utilities/kz_trace_facility.h"

namespace KZ {
namespace ErrorHandling {

namespace {

const char* const g_id_texts[] = {
    "Success",
    "Success",
    "Functionality is not implemented",
    "Functionality is not supported",
    "Subsystem is not initialized",
    "Incorrect value of parameter",
    "Timeout detected",
    "Insufficient memory",
    "Operation failed",
    "Invalid address",
    "Incorrect value",
    "Resource access error",
    "Overflow is detected",
    "File not found",
    "Device not found",
    "Null pointer passed",
    "Inconsistent data structure",
    "Loading model failed",
    "File writing failure",
    "File reading failure",
    "File operation failed",
    "Parsing error",
    "Directory not found",
    "Device access error",
    "Device is busy",
    "Version is not supported",
    "Failure in compiler stage",
    "Failed to satisfy user-specified constraints",
    "Firmware image invalid",
    "Firmware load failed",
    "Incorrect API usage",
    "USBLIB error",
    "<continued>",
    "Execution failed",
    "Simulated error (for tests)",
    "OS error",
};

// The local time in ctime's 24-character form followed by a line feed.
std::string timeLine()
{
    const std::time_t now = std::time(nullptr);
    char buffer[64] = {};
    if (::ctime_r(&now, buffer) == nullptr) {
        return "\n";
    }
    return buffer;
}

// Posts a level-0 trace point into the effective tracing facility (what
// manageTracingFacility(nullptr).first reports: a host's, while one is lent),
// whatever any trace group's level. The message is passed as a "%s"
// argument, so a '%' in it is never read as a directive.
void postErrorTracePoint(const char* name, const std::string& message)
{
    if (KZTrace::TracingFacility* facility = KZTrace::effectiveFacility()) {
        facility->tracePrintfDo(KZTrace::TracingFacility::Point, name, 0, "%s", message.c_str());
    }
}

}  // namespace

namespace {
std::atomic<ErrorCollection*> g_collection_alive{nullptr};
std::atomic<bool> g_collection_destroyed{false};
}

ErrorCollection::ErrorCollection()
{
    g_collection_alive.store(this);
    forkGuardInstall();
}

ErrorCollection::~ErrorCollection()
{
    // At exit a thread that nothing stopped (an engine thread finishing a
    // frame, say) may still report: taking the lock here orders its last
    // record before the records are freed, and every later call finds the
    // collection gone under the same lock (which, in static storage, stays).
    const std::lock_guard<std::mutex> guard(m_lock);
    m_gone = true;
    g_collection_destroyed.store(true);
    g_collection_alive.store(nullptr);
}

ErrorCollection* ErrorCollection::alive()
{
    return g_collection_alive.load();
}

ErrorCollection* ErrorCollection::forFork()
{
    return g_collection_destroyed.load() ? nullptr : &get_error_collection();
}

void ErrorCollection::add(const ErrorRecord& record)
{
    const std::lock_guard<std::mutex> guard(m_lock);
    if (m_gone) {
        return;
    }
    // The bound is tested before the append, so the collection peaks at limit + 1.
    if (m_records.size() > m_limit) {
        m_records.pop_front();
    }
    m_records.push_back(record);
    if (static_cast<int32_t>(record.type) > m_highest_type) {
        m_highest_type = static_cast<int32_t>(record.type);
    }
}

std::deque<ErrorRecord> ErrorCollection::records() const
{
    const std::lock_guard<std::mutex> guard(m_lock);
    if (m_gone) {
        return {};
    }
    return m_records;
}

int32_t ErrorCollection::highestType() const
{
    const std::lock_guard<std::mutex> guard(m_lock);
    if (m_gone) {
        return WARNING;
    }
    return m_highest_type;
}

ErrorCollection& get_error_collection()
{
    static ErrorCollection collection;
    return collection;
}

const char* code2str(KZErrorID id)
{
    const auto index = static_cast<int32_t>(id);
    if (index < 0 || index >= static_cast<int32_t>(sizeof(g_id_texts) / sizeof(g_id_texts[0]))) {
        return "";
    }
    return g_id_texts[index];
}

const char* type2prefix(ErrorType type)
{
    switch (type) {
    case WARNING:
        return "[WARNING]";
    case VALIDATION:
        return "[VALIDATION]";
    case ERROR:
        return "[ERROR]";
    case CRITICAL:
        return "[CRITICAL]";
    }
    return "";
}

std::string location2str(const char* file, const char* line, const char* function)
{
    const std::string file_name = std::filesystem::path(file).filename().string();

    std::string function_name = function;
    const auto paren = function_name.rfind('(');
    if (paren != std::string::npos) {
        function_name.erase(paren);
    }
    const auto blank = function_name.rfind(' ');
    if (blank != std::string::npos) {
        function_name.erase(0, blank + 1);
    }
    return file_name + ": " + line + " [" + function_name + "]";
}

void errorAdd(const char* file, const char* line, const char* function, ErrorType type, KZErrorID id,
              const std::string& message, const std::string& preceding)
{
    const std::string location = location2str(file, line, function);
    std::string text = std::string(type2prefix(type)) + code2str(id) + "\n" + message + "\n" + location + "\n";
    if (!preceding.empty()) {
        text = preceding + "...\n" + text;
    }

    if (type != VALIDATION) {
        get_error_collection().add(ErrorRecord{text, id, type});
    }

    postErrorTracePoint(code2str(id), message + " (" + location + ")");

    // The logger reports its own failures by return value; it never replaces this error.
    FileLogger::get_FileLogger()._log("%s", (timeLine() + text).c_str());

    throw KZException(text, id, type);
}

void warningAdd(const char* file, const char* line, const char* function, KZErrorID id, const std::string& message,
                const std::string& preceding)
{
    try {
        errorAdd(file, line, function, WARNING, id, message, preceding);
    } catch (...) {
        // A warning never escapes its caller.
    }
}

void assertHandle(const char* file, const char* line, const char* function, const char* expression, bool condition)
{
    if (condition) {
        return;
    }
    try {
        const std::string text =
            std::string("Assertion failed: '") + expression + "'. " + location2str(file, line, function);
        postErrorTracePoint("Assertion failed", text);
        FileLogger::get_FileLogger()._log("%s", (timeLine() + text + "\n\n").c_str());
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
    } catch (...) {
        // The soft path reports and returns; it never throws on its own account.
    }
}

}  // namespace ErrorHandling

void assertHandleCallAdapter(const char* file, const char* line, const char* function, ErrorType /*type*/,
                             KZErrorID /*id*/, const std::string& message, const std::string& /*preceding*/)
{
    ErrorHandling::assertHandle(file, line, function, message.c_str(), false);
}

}  // namespace KZ
