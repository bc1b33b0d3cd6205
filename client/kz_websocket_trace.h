#pragma once
// Trace groups of the WebSocket stream client: "TessaroHttp" for the client's
// own operations (shared with the HTTP/WebSocket inference client), and
// "easywsclient" for what the WebSocket library itself logs.

#include <vector>

#include "Utilities/kz_trace.h"

KZ_TRACE_GROUP_DECLARE(TessaroHttp);
KZ_TRACE_GROUP_DECLARE(easywsclient);

namespace KZ {

// The two groups, in registration order, for the client module's single
// registration list (see KZTrace::TraceGroupsRegistration).
std::vector<KZTrace::TraceGroupsRegistry::Group> webSocketClientTraceGroups();

}  // namespace KZ
