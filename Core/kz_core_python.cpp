// The Python module Corvex. Each class is registered by a function of its own
// binding source, in a fixed order; the module's share of the core system
// comes last, so that importing the module loads the plug-ins and starts the
// core's threads.

#include <pybind11/pybind11.h>

#include <memory>

#include "Core/kz_core_python_async_runtime.h"
#include "Core/kz_core_python_functions.h"
#include "Core/kz_core_python_model_params.h"
#include "Core/kz_core_python_prepost.h"
#include "Core/kz_core_python_server.h"
#include "Core/kz_core_python_shutdown_gate.h"
#include "Core/kz_core_system.h"

namespace py = pybind11;

PYBIND11_MODULE(Corvex, module)
{
    // Built before anything is registered: when it cannot be built, the
    // failed import leaves no class behind, so a retry reports the same cause.
    auto holder = std::make_unique<std::shared_ptr<KZ::CoreSystem>>(KZ::CoreSystem::instance());

    KZPython::moduleFunctionsDefine(module);

    // Local to this module, so that another module registering the same C++
    // class under the same name can be imported beside it.
    KZPython::ModelParamsClass model_params(module, "ModelParams", py::module_local());
    KZPython::modelParamsPybindDefinitionCreate(model_params);

    KZPython::asyncRuntimeDefine(module);
    KZPython::preprocessDefine(module);
    KZPython::postprocessDefine(module);
    KZPython::serverDefine(module);

    KZPython::ShutdownGate::install();

    // The module's share of the core system; released with the module.
    py::capsule capsule(holder.get(), [](void* pointer) {
        delete static_cast<std::shared_ptr<KZ::CoreSystem>*>(pointer);
    });
    holder.release();
    module.add_object("_core_system_ptr_", capsule, false);
}
