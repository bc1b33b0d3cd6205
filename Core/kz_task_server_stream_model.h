#pragma once
// The model of a served inference stream, resolved the same way by both task
// servers: the zoo keeper finds the named model and applies the request's
// overrides, and a post-processing script that the overrides name must lie
// inside the model's own directory.

#include <nlohmann/json_fwd.hpp>

#include "Core/kz_server_zoo.h"

namespace KZ {

// The document of the stream request {"name": ..., "config": {...}}; raises
// for an unknown or ill-formed name, for a "config" that is not an object
// (null counts as none), and for an overridden "PythonFile" that is not a
// file inside the model's directory.
ModelZooBase::ModelParamsPtr streamModelResolve(const nlohmann::json& request, ModelZooKeeper::ModelZooLocalPtr& local_zoo,
                                                ModelZooKeeper::ModelZooCloudPtr& cloud_zoo);

}  // namespace KZ
