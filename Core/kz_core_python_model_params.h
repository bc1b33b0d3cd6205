#pragma once
// The Python class ModelParams over a model-parameter document with write
// access. Both Python modules register it, each on a class object of its own
// made local to the module; this code needs only the utilities.

#include <pybind11/pybind11.h>

#include "Utilities/kz_model_parameters.h"

namespace KZPython {

using ModelParamsObject = KZ::ModelParams<KZ::ModelParamsWriteAccess>;
using ModelParamsClass = pybind11::class_<ModelParamsObject>;

// Registers, in this order: __init__(json_text="{}"), the property dirty,
// __copy__, __deepcopy__(memo), __dir__, __str__, then for every parameter in
// declaration order the method <name>_defined(index) and the property <name>.
void modelParamsPybindDefinitionCreate(ModelParamsClass& cls);

}  // namespace KZPython
