/*
 * Defines the client's two trace groups and hands them out together for registration.
 */
#include "client/kz_websocket_trace.h"

KZ_TRACE_GROUP_DEFINE(TessaroHttp);
KZ_TRACE_GROUP_DEFINE(easywsclient);

namespace KZ {

std::vector<KZTrace::TraceGroupsRegistry::Group> webSocketClientTraceGroups()
{
    return {KZ_TRACE_GROUP_ENTRY(TessaroHttp), KZ_TRACE_GROUP_ENTRY(easywsclient)};
}

}  // namespace KZ
