#pragma once
// The plug-in's one trace group, defined and registered with the entry points.

#include "Utilities/kz_trace.h"

KZ_TRACE_GROUP_DECLARE(DozorEraroraVezad);
