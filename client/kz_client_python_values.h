#pragma once
// The plain value classes of the client module as Python sees them: the model
// list entry ModelInfo, the search criteria ModelQuery with its TriState, and
// the discovery verdict DetectionStatus; and their text forms.

#include <pybind11/pybind11.h>

#include <string>

namespace KZ {
struct ModelInfo;
struct ModelQuery;
}  // namespace KZ

namespace KZPython {

// "ModelQuery: {'model_name': '...', ..., 'model_pruned': '...'}", texts
// inserted as they are.
std::string modelQueryRepr(const KZ::ModelQuery& query);

// "ModelInfo: {'name': '...', 'parameters': <compact JSON, keys sorted>}".
std::string modelInfoRepr(const KZ::ModelInfo& info);

// Registers ModelInfo, ModelQuery, DetectionStatus (values exported into the
// module) and ModelQuery.TriState (values exported into ModelQuery), in this
// order.
void clientValueClassesDefine(pybind11::module_& module);

}  // namespace KZPython
