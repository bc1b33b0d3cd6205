// Level variables of the trace groups of the data streams, the processor
// helper and the pre-processor front end. Registration happens in the
// module's one registration list; when that list defines these variables
// itself, this file goes.

#include "Utilities/kz_trace.h"

KZ_TRACE_GROUP_DEFINE(CoreDataStreamSocket);
KZ_TRACE_GROUP_DEFINE(CoreDataStreamFile);
KZ_TRACE_GROUP_DEFINE(CoreDataStreamOrdered);
KZ_TRACE_GROUP_DEFINE(CoreProcessorHelper);
KZ_TRACE_GROUP_DEFINE(BasePreprocess);
KZ_TRACE_GROUP_DEFINE(TensorPreprocess);
