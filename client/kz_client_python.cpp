// The Python module Tessaro: a client of inference servers, reached only over
// the network. Everything is registered in a fixed order by the binding
// sources of this directory; the module starts no thread and opens no
// connection when imported.

#include <pybind11/pybind11.h>

#include "Core/kz_core_python_model_params.h"
#include "Core/kz_core_python_shutdown_gate.h"
#include "client/kz_client.h"
#include "client/kz_client_python_functions.h"
#include "client/kz_client_python_models.h"
#include "client/kz_client_python_values.h"

namespace py = pybind11;

PYBIND11_MODULE(Tessaro, module)
{
    // The trace groups first, in their fixed order, before anything traces.
    KZ::clientRegistrationsEnsure();

    KZPython::clientModuleFunctionsDefine(module);
    KZPython::clientValueClassesDefine(module);

    // Local to this module, so that the core module, which registers the
    // same C++ class under the same name, can be imported beside it.
    KZPython::ModelParamsClass model_params(module, "ModelParams", py::module_local());
    KZPython::modelParamsPybindDefinitionCreate(model_params);

    KZPython::clientModelClassesDefine(module);

    // Result callbacks stop reaching Python once the interpreter shuts down.
    KZPython::ShutdownGate::install();
}
