#pragma once
// Trace management of the core module: read the level of every registered
// trace group, set them all at once, and read back the trace file. The core
// runtime's static traceManage, the module function trace_manage and the task
// servers answer their requests with it.

#include "Utilities/kz_json_helpers.h"

namespace KZ {

// Handles the keys "config_get", "config_set" and "trace_read" of a request
// object, in this order, and returns the response object; null for a request
// that is not an object or names none of them. Raises the JSON library's
// errors for values of the wrong kind. Its waits for the trace writer run the
// calling thread's interruption check (Utilities/kz_wait_interruption.h).
json traceManageRequest(const json& request);

}  // namespace KZ
