#include "Core/kz_core_python_functions.h"

#include <nlohmann/json.hpp>
#include <pybind11_json/pybind11_json.hpp>

#include "Core/kz_core_python_error_check.h"
#include "Core/kz_core_python_interruptible.h"
#include "Core/kz_core_python_json_argument.h"
#include "Core/kz_core_runtime.h"
#include "Core/kz_core_system.h"

namespace py = pybind11;

namespace KZPython {

void moduleFunctionsDefine(py::module_& module)
{
    module.def("check_error", &inferenceErrorCheck, "Check given inference response for run-time errors");
    // Both wait without the interpreter lock, and Ctrl-C ends the wait: the
    // system information for devices that other processes use (it holds each
    // host-locked type's devices, without limit), the trace management for
    // the trace writer. The core system is reached there too: in a forked
    // child the first call starts one, and the last share may end it.
    module.def(
        "system_info",
        []() { return interruptibleRun([] { return KZ::CoreSystem::instance()->systemInfo(); }); },
        "Return host system information dictionary");
    module.def(
        "trace_manage",
        [](const JsonArgument& request) {
            // The request is the argument's own copy, which no other thread changes.
            return interruptibleRun([&request] { return KZ::CoreRuntimeAsync::traceManage(request.value); });
        },
        "Tracing facility management");
}

}  // namespace KZPython
