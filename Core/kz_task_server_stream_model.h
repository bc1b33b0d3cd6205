#pragma once
// The model of a served inference stream, resolved the same way by both task
// servers: the zoo keeper finds the named model and applies the request's
// overrides, and a post-processing script that the overrides name must lie
// inside the model's own directory. What the stream keeps of it for its life
// is charged at what that holds, in the same way on both servers.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Core/kz_server_memory_budget.h"
#include "Core/kz_server_zoo.h"

namespace KZ {

// The document of the stream request {"name": ..., "config": {...}}, which
// it takes over (and leaves null); raises for an unknown or ill-formed name,
// for a "config" that is not an object (null counts as none), and for an
// overridden "PythonFile" that is not a file inside the model's directory.
ModelZooBase::ModelParamsPtr streamModelResolve(nlohmann::json&& request, ModelZooKeeper::ModelZooLocalPtr& local_zoo,
                                                ModelZooKeeper::ModelZooCloudPtr& cloud_zoo);

// Whether resolving a stream request reads the member key within the
// members enclosing (the keys of JsonHelper::MemberFilter): at its root the
// operation, the protocol version, the model's "name" and its "config"; in
// the config a section or a top-level key the merge reads; in a section's
// elements a key the merge reads (overridesKeyRead), each whole. Parsed
// through it, a request builds nothing that resolving it never looks at.
bool streamRequestMemberRead(const std::vector<std::string>& enclosing, const std::string& key);

class CorePipelineProcessorIf;

// What a stream keeps made of its request for its life: the merged
// parameters its processor holds (the processor takes them over from the
// stream: CoreTaskRunner::processorCreate), charged at what they hold
// (keptChargeOf: never waits, raises when more than streams may keep).
// Without a budget, nothing is charged.
ServerMemoryBudget::Share streamKeptCharge(const CorePipelineProcessorIf& processor, ServerMemoryBudget* budget,
                                           const ServerMemoryBudget::Peer* peer);

}  // namespace KZ
