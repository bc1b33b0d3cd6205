#include "client/kz_client_trace.h"

#include <mutex>

#include "client/kz_client.h"

KZ_TRACE_GROUP_DEFINE(AIModel);
KZ_TRACE_GROUP_DEFINE(TessaroAsio);
KZ_TRACE_GROUP_DEFINE(TessaroHttp);
KZ_TRACE_GROUP_DEFINE(easywsclient);

namespace KZ {
namespace client_trace {
// The engine defines a LegacyTrace group of its own; this one lives in a
// namespace so that a program linking both libraries has no clash.
KZ_TRACE_GROUP_DEFINE(LegacyTrace);
}  // namespace client_trace

void clientRegistrationsEnsure()
{
    static std::once_flag once;
    std::call_once(once, [] {
        KZTrace::TraceGroupsRegistration registration{
            KZTrace::TraceGroupsRegistry::Group{&client_trace::__kz_trace_LegacyTrace, "LegacyTrace"},
            KZ_TRACE_GROUP_ENTRY(AIModel),
            KZ_TRACE_GROUP_ENTRY(TessaroAsio),
            KZ_TRACE_GROUP_ENTRY(TessaroHttp),
            KZ_TRACE_GROUP_ENTRY(easywsclient),
        };
    });
}

}  // namespace KZ
