#pragma once
// Scope tracer: posts a scope-entry record when created and the matching
// scope-exit record when destroyed, each only while the group's level reaches
// the scope's level.

#include "Utilities/kz_trace_facility.h"

namespace KZTrace {

class Tracer {
public:
    // The facility is the one in effect where the scope opens; the tracer
    // keeps it for the exit record. A null facility traces nothing.
    Tracer(TracingFacility* facility, const TraceLevelVar* group_level, const char* name, unsigned level)
        : m_group_level(group_level), m_name(name), m_level(level), m_facility(facility)
    {
        if (enabled()) {
            m_facility->traceDo(TracingFacility::ScopeEntry, m_name, m_level, nullptr, 0);
        }
    }

    // The entry record carries a printf-formatted message.
    Tracer(TracingFacility* facility, const TraceLevelVar* group_level, const char* name, unsigned level,
           const char* format, ...) __attribute__((format(printf, 6, 7)));

    // The level is read again: a level change inside the scope can give an
    // entry without exit or an exit without entry.
    ~Tracer()
    {
        if (enabled()) {
            m_facility->traceDo(TracingFacility::ScopeExit, m_name, m_level, nullptr, 0);
        }
    }

    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

private:
    bool enabled() const
    {
        return m_facility != nullptr && m_group_level->load(std::memory_order_relaxed) >= m_level;
    }

    const TraceLevelVar* m_group_level;
    const char* m_name;
    unsigned m_level;
    TracingFacility* m_facility;
};

}  // namespace KZTrace
