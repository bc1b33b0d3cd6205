#pragma once
// Error reporting: one function composes, collects, traces, logs and throws
// every failure the system reports on its own account.

#include <deque>
#include <mutex>
#include <string>

#include "Utilities/kz_error_types.h"
#include "Utilities/kz_exception.h"

#define KZ_STRINGIFY_DETAIL(x) #x
#define KZ_STRINGIFY(x) KZ_STRINGIFY_DETAIL(x)
// The line number as decimal text, as errorAdd expects it.
#define KZ_LINE_TEXT KZ_STRINGIFY(__LINE__)

// Raises an error at the current source location (never returns).
#define KZ_ERROR_ADD(type, id, message) \
    ::KZ::ErrorHandling::errorAdd(__FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__, (type), (id), (message), std::string())

// Raises an error that continues a caught exception's text (id ERR_CONTINUED).
#define KZ_ERROR_CONTINUE(type, message, preceding)                                                                \
    ::KZ::ErrorHandling::errorAdd(__FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__, (type), ::KZ::ERR_CONTINUED, (message), \
                                  (preceding))

// Reports a warning at the current source location and carries on.
#define KZ_WARNING_ADD(id, message) \
    ::KZ::ErrorHandling::warningAdd(__FILE__, KZ_LINE_TEXT, __PRETTY_FUNCTION__, (id), (message), std::string())

namespace KZ {
namespace ErrorHandling {

struct ErrorRecord {
    std::string text;
    KZErrorID id;
    ErrorType type;
};

// Bounded, process-wide record of the errors this deliverable raised.
class ErrorCollection {
public:
    void add(const ErrorRecord& record);

    // Snapshot accessors, for tests and diagnostics.
    std::deque<ErrorRecord> records() const;
    int32_t highestType() const;

    ErrorCollection();
    ~ErrorCollection();
    ErrorCollection(const ErrorCollection&) = delete;
    ErrorCollection& operator=(const ErrorCollection&) = delete;

    // The deliverable's collection while it exists, else null.
    static ErrorCollection* alive();
    // For the fork handlers: the collection, made now if it was never made,
    // but null once it was destroyed at exit.
    static ErrorCollection* forFork();
    // Fork handlers (see kz_fork_guard): a child never inherits a held lock.
    void forkPrepare() { m_lock.lock(); }
    void forkParent() { m_lock.unlock(); }
    void forkChild() { m_lock.unlock(); }

private:
    mutable std::mutex m_lock;
    bool m_gone = false;  // destroyed: later calls (a thread at exit) find nothing
    std::deque<ErrorRecord> m_records;
    int32_t m_highest_type = WARNING;
    const size_t m_limit = 100;
};

[[noreturn]] void errorAdd(const char* file, const char* line, const char* function, ErrorType type, KZErrorID id,
                           const std::string& message, const std::string& preceding);

void warningAdd(const char* file, const char* line, const char* function, KZErrorID id, const std::string& message,
                const std::string& preceding);

const char* code2str(KZErrorID id);
const char* type2prefix(ErrorType type);

std::string location2str(const char* file, const char* line, const char* function);

ErrorCollection& get_error_collection();

// Soft path: reports a failed check (trace, log, standard output) and returns.
void assertHandle(const char* file, const char* line, const char* function, const char* expression, bool condition);

}  // namespace ErrorHandling

// Has errorAdd's parameter list so it can stand wherever an errorAdd-shaped
// handler is expected; forwards to the soft path.
void assertHandleCallAdapter(const char* file, const char* line, const char* function, ErrorType type, KZErrorID id,
                             const std::string& message, const std::string& preceding);

}  // namespace KZ
