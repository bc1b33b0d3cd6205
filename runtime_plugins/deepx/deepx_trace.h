#pragma once
// The plug-in's one trace group, "DeepX_Runtime", defined and registered with
// the runtime.

#include "Utilities/kz_trace.h"

KZ_TRACE_GROUP_DECLARE(DeepX_Runtime);
