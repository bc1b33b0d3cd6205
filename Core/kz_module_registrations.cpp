/*
 * Defines the trace groups of the core module and registers them together on demand. The
 * definitions at global scope give each group its storage, and the function below passes the same
 * groups to one registration object, whose construction does the work. Callers may come from
 * several threads, and a once-flag lets a single registration succeed.
 */
#include "Core/kz_module_registrations.h"

#include <mutex>

#include "Utilities/kz_trace.h"

// A new group needs three matching places: its declaration in the header, its definition here and
// its entry in the list below. The order of these definitions has no effect on the registry.
KZ_TRACE_GROUP_DEFINE(AIServer);
KZ_TRACE_GROUP_DEFINE(CoreTaskServerAsio);
KZ_TRACE_GROUP_DEFINE(CoreTaskServerHttp);
KZ_TRACE_GROUP_DEFINE(CoreServerStatusReporter);
KZ_TRACE_GROUP_DEFINE(CoreModelZoo);
KZ_TRACE_GROUP_DEFINE(LegacyTrace);
KZ_TRACE_GROUP_DEFINE(CoreAgentCache);
KZ_TRACE_GROUP_DEFINE(CoreRuntime);
KZ_TRACE_GROUP_DEFINE(CoreRuntimePlugins);
KZ_TRACE_GROUP_DEFINE(CoreDataStreamSocket);
KZ_TRACE_GROUP_DEFINE(CoreDataStreamFile);
KZ_TRACE_GROUP_DEFINE(CoreDataStreamOrdered);
KZ_TRACE_GROUP_DEFINE(CoreResourceAllocator);
KZ_TRACE_GROUP_DEFINE(CorePipelineProcessorSync);
KZ_TRACE_GROUP_DEFINE(CorePipelineProcessorAsync);
KZ_TRACE_GROUP_DEFINE(CorePipelineProcessorDummy);
KZ_TRACE_GROUP_DEFINE(CoreProcessorHelper);
KZ_TRACE_GROUP_DEFINE(CoreTaskRunner);
KZ_TRACE_GROUP_DEFINE(SegmentationPostprocessYoloV8);
KZ_TRACE_GROUP_DEFINE(BasePreprocess);
KZ_TRACE_GROUP_DEFINE(TensorPreprocess);
KZ_TRACE_GROUP_DEFINE(AudioPreprocess);
KZ_TRACE_GROUP_DEFINE(ImagePreprocess);
KZ_TRACE_GROUP_DEFINE(PythonPostprocess);
KZ_TRACE_GROUP_DEFINE(PostprocessClient);
KZ_TRACE_GROUP_DEFINE(DetectionPostprocess);
KZ_TRACE_GROUP_DEFINE(PosePostprocessYoloV8);

namespace KZ {

void moduleRegistrationsEnsure()
{
    // The flag has a constexpr constructor, so it is ready even when a static initialiser of
    // another source calls this function early.
    static std::once_flag once;
    // Threads that arrive during the first call block until it has finished, so each caller
    // returns with the groups registered. If the registration raises, the exception reaches that
    // caller and the flag stays unset, so the next call tries again.
    std::call_once(once, [] {
        // The registry order is this list's order; "AIServer" comes first
        // because its registration creates the facility and reads the
        // trace configuration that every later group takes its level from.
        KZTrace::TraceGroupsRegistration registration{
            KZ_TRACE_GROUP_ENTRY(AIServer),
            KZ_TRACE_GROUP_ENTRY(CoreTaskServerAsio),
            KZ_TRACE_GROUP_ENTRY(CoreTaskServerHttp),
            KZ_TRACE_GROUP_ENTRY(CoreServerStatusReporter),
            KZ_TRACE_GROUP_ENTRY(CoreModelZoo),
            KZ_TRACE_GROUP_ENTRY(LegacyTrace),
            KZ_TRACE_GROUP_ENTRY(CoreAgentCache),
            KZ_TRACE_GROUP_ENTRY(CoreRuntime),
            KZ_TRACE_GROUP_ENTRY(CoreRuntimePlugins),
            KZ_TRACE_GROUP_ENTRY(CoreDataStreamSocket),
            KZ_TRACE_GROUP_ENTRY(CoreDataStreamFile),
            KZ_TRACE_GROUP_ENTRY(CoreDataStreamOrdered),
            KZ_TRACE_GROUP_ENTRY(CoreResourceAllocator),
            KZ_TRACE_GROUP_ENTRY(CorePipelineProcessorSync),
            KZ_TRACE_GROUP_ENTRY(CorePipelineProcessorAsync),
            KZ_TRACE_GROUP_ENTRY(CorePipelineProcessorDummy),
            KZ_TRACE_GROUP_ENTRY(CoreProcessorHelper),
            KZ_TRACE_GROUP_ENTRY(CoreTaskRunner),
            KZ_TRACE_GROUP_ENTRY(SegmentationPostprocessYoloV8),
            KZ_TRACE_GROUP_ENTRY(BasePreprocess),
            KZ_TRACE_GROUP_ENTRY(TensorPreprocess),
            KZ_TRACE_GROUP_ENTRY(AudioPreprocess),
            KZ_TRACE_GROUP_ENTRY(ImagePreprocess),
            KZ_TRACE_GROUP_ENTRY(PythonPostprocess),
            KZ_TRACE_GROUP_ENTRY(PostprocessClient),
            KZ_TRACE_GROUP_ENTRY(DetectionPostprocess),
            KZ_TRACE_GROUP_ENTRY(PosePostprocessYoloV8),
        };
        (void)registration;
    });
}

}  // namespace KZ
