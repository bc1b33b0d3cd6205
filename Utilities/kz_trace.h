#pragma once
// What a component includes to trace: trace groups, the facility, the scope
// tracer, and the macros that make a trace point cost one load and one
// comparison while its group's level is below the point's level.
//
//   KZ_TRACE_GROUP_DECLARE(CoreRuntime);                        // in a header
//   KZ_TRACE_POINT(CoreRuntime, KZTrace::lvlDetailed, "CoreRuntime::stop");
//   KZ_TRACE_POINT_PRINTF(CoreRuntime, KZTrace::lvlFull, "CoreRuntime::frame", "frame = %d", n);
//   KZ_TRACE_SCOPE(CoreRuntime, KZTrace::lvlBasic, "CoreRuntime::predict");
//   KZ_TRACE_SCOPE_PRINTF(CoreRuntime, KZTrace::lvlBasic, "CoreRuntime::run", "job=%d", job);

#include "Utilities/kz_trace_facility.h"
#include "Utilities/kz_trace_groups.h"
#include "Utilities/kz_tracer.h"

#define KZ_TRACE_CONCAT_DETAIL(a, b) a##b
#define KZ_TRACE_CONCAT(a, b) KZ_TRACE_CONCAT_DETAIL(a, b)

// Names and messages are copied into the trace ring when a record is posted.
#define KZ_TRACE_POINT(group, level, name)                                                               \
    do {                                                                                                 \
        if (__kz_trace_##group.load(std::memory_order_relaxed) >= static_cast<uint32_t>(level)) {        \
            if (::KZTrace::TracingFacility* kz_trace_facility_ = ::KZTrace::effectiveFacility()) {       \
                kz_trace_facility_->traceDo(::KZTrace::TracingFacility::Point, (name), (level), nullptr, 0); \
            }                                                                                            \
        }                                                                                                \
    } while (false)

#define KZ_TRACE_POINT_PRINTF(group, level, name, ...)                                                      \
    do {                                                                                                    \
        if (__kz_trace_##group.load(std::memory_order_relaxed) >= static_cast<uint32_t>(level)) {           \
            if (::KZTrace::TracingFacility* kz_trace_facility_ = ::KZTrace::effectiveFacility()) {          \
                kz_trace_facility_->tracePrintfDo(::KZTrace::TracingFacility::Point, (name), (level),       \
                                                  __VA_ARGS__);                                             \
            }                                                                                               \
        }                                                                                                   \
    } while (false)

#define KZ_TRACE_SCOPE(group, level, name)                                                                  \
    ::KZTrace::Tracer KZ_TRACE_CONCAT(kz_tracer_, __LINE__)(::KZTrace::effectiveFacility(), &__kz_trace_##group, \
                                                            (name), (level))

#define KZ_TRACE_SCOPE_PRINTF(group, level, name, ...)                                                      \
    ::KZTrace::Tracer KZ_TRACE_CONCAT(kz_tracer_, __LINE__)(::KZTrace::effectiveFacility(), &__kz_trace_##group, \
                                                            (name), (level), __VA_ARGS__)
