/*
 * Posts a scope's entry record with a printf-style message, leaving the variadic arguments unread
 * when the facility is null or the group's level is too low.
 */
#include "Utilities/kz_tracer.h"

namespace KZTrace {

Tracer::Tracer(TracingFacility* facility, const TraceLevelVar* group_level, const char* name, unsigned level,
               const char* format, ...)
    : m_group_level(group_level), m_name(name), m_level(level), m_facility(facility)
{
    if (!enabled()) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_facility->traceVPrintfDo(TracingFacility::ScopeEntry, m_name, m_level, format, args);
    va_end(args);
}

}  // namespace KZTrace
