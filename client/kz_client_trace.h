#pragma once
// Trace groups of the client library. Level variables are defined once, in
// kz_client_trace.cpp, and registered in one fixed order by
// clientRegistrationsEnsure (client/kz_client.h).

#include "Utilities/kz_trace.h"

KZ_TRACE_GROUP_DECLARE(AIModel);
KZ_TRACE_GROUP_DECLARE(TessaroAsio);
KZ_TRACE_GROUP_DECLARE(TessaroHttp);
KZ_TRACE_GROUP_DECLARE(easywsclient);
