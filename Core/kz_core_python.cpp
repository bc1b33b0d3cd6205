// The Python module Corvex. Each class is registered by a function of its own
// binding source; ModelParams comes first, before any other class.

#include <pybind11/pybind11.h>

#include "Core/kz_core_python_model_params.h"

namespace py = pybind11;

PYBIND11_MODULE(Corvex, module)
{
    // Local to this module, so that another module registering the same C++
    // class under the same name can be imported beside it.
    KZPython::ModelParamsClass model_params(module, "ModelParams", py::module_local());
    KZPython::modelParamsPybindDefinitionCreate(model_params);
}
