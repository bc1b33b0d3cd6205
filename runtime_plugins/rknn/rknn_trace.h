#pragma once
// The plug-in's one trace group, for the runtime, the device handler and the
// model alike; defined and registered with the plug-in's static data.

#include "Utilities/kz_trace.h"

KZ_TRACE_GROUP_DECLARE(RKNN_Runtime);
