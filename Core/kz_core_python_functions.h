#pragma once
// The module functions of Corvex: check_error, system_info, trace_manage.

#include <pybind11/pybind11.h>

namespace KZPython {

void moduleFunctionsDefine(pybind11::module_& module);

}  // namespace KZPython
