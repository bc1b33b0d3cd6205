#include "Core/kz_core_python_functions.h"

#include <nlohmann/json.hpp>
#include <pybind11_json/pybind11_json.hpp>

#include "Core/kz_core_python_error_check.h"
#include "Core/kz_core_python_json_argument.h"
#include "Core/kz_core_runtime.h"
#include "Core/kz_core_system.h"

namespace py = pybind11;

namespace KZPython {

void moduleFunctionsDefine(py::module_& module)
{
    module.def("check_error", &inferenceErrorCheck, "Check given inference response for run-time errors");
    module.def(
        "system_info", []() { return KZ::CoreSystem::instance()->systemInfo(); },
        "Return host system information dictionary");
    module.def(
        "trace_manage",
        [](const JsonArgument& request) { return KZ::CoreRuntimeAsync::traceManage(request.value); },
        "Tracing facility management");
}

}  // namespace KZPython
