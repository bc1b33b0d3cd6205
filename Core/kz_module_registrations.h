#pragma once
// The core module's trace groups and the one function that registers them.
//
// Every group's level variable is defined once, in kz_module_registrations.cpp;
// components include this header to use their group. Registration happens in
// one fixed order (the order of the registry and of the trace-file header) from
// moduleRegistrationsEnsure(), which the core calls on first use, instead of
// from static initialisers spread over files: their order across translation
// units is unspecified, and a static registration would read the trace
// configuration and create the application-data directory before a program
// (or a test) had a chance to set up its environment.

#include "Utilities/kz_trace_groups.h"

KZ_TRACE_GROUP_DECLARE(AIServer);
KZ_TRACE_GROUP_DECLARE(CoreTaskServerAsio);
KZ_TRACE_GROUP_DECLARE(CoreTaskServerHttp);
KZ_TRACE_GROUP_DECLARE(CoreServerStatusReporter);
KZ_TRACE_GROUP_DECLARE(CoreModelZoo);
KZ_TRACE_GROUP_DECLARE(LegacyTrace);
KZ_TRACE_GROUP_DECLARE(CoreAgentCache);
KZ_TRACE_GROUP_DECLARE(CoreRuntime);
KZ_TRACE_GROUP_DECLARE(CoreRuntimePlugins);
KZ_TRACE_GROUP_DECLARE(CoreDataStreamSocket);
KZ_TRACE_GROUP_DECLARE(CoreDataStreamFile);
KZ_TRACE_GROUP_DECLARE(CoreDataStreamOrdered);
KZ_TRACE_GROUP_DECLARE(CoreResourceAllocator);
KZ_TRACE_GROUP_DECLARE(CorePipelineProcessorSync);
KZ_TRACE_GROUP_DECLARE(CorePipelineProcessorAsync);
KZ_TRACE_GROUP_DECLARE(CorePipelineProcessorDummy);
KZ_TRACE_GROUP_DECLARE(CoreProcessorHelper);
KZ_TRACE_GROUP_DECLARE(CoreTaskRunner);
KZ_TRACE_GROUP_DECLARE(SegmentationPostprocessYoloV8);
KZ_TRACE_GROUP_DECLARE(BasePreprocess);
KZ_TRACE_GROUP_DECLARE(TensorPreprocess);
KZ_TRACE_GROUP_DECLARE(AudioPreprocess);
KZ_TRACE_GROUP_DECLARE(ImagePreprocess);
KZ_TRACE_GROUP_DECLARE(PythonPostprocess);
KZ_TRACE_GROUP_DECLARE(PostprocessClient);
KZ_TRACE_GROUP_DECLARE(DetectionPostprocess);
KZ_TRACE_GROUP_DECLARE(PosePostprocessYoloV8);

namespace KZ {

// Registers the module's 27 trace groups, in their fixed order, in the
// module's tracing facility; the first registration creates the facility and
// reads "kz_trace.ini". Runs once per process; later calls return at once.
// Called by the core system's instance() and by trace management, and by a
// host module (the Python module) as the first step of its initialisation.
void moduleRegistrationsEnsure();

}  // namespace KZ
