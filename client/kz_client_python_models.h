#pragma once
// The Python classes AIModel (one frame in, its result out) and AIModelAsync
// (frames streamed out, results to a Python callback) of the client module.

#include <pybind11/pybind11.h>

namespace KZPython {

// Registers AIModel, then AIModelAsync. ModelParams must be registered first.
void clientModelClassesDefine(pybind11::module_& module);

}  // namespace KZPython
