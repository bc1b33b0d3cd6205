/*
 * Registers the trace group as a side effect of constructing a constant.
 */
#include "runtime_plugins/rknn/rknn_trace.h"

KZ_TRACE_GROUP_DEFINE(RKNN_Runtime);

namespace {

const KZTrace::TraceGroupsRegistration registration({KZ_TRACE_GROUP_ENTRY(RKNN_Runtime)});

}  // namespace
