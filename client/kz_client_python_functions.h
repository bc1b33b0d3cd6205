#pragma once
// The module functions of the client module: version, model list and search,
// error check, control requests to a server, and server discovery.

#include <pybind11/pybind11.h>

namespace KZPython {

// Registers the module functions in their fixed order. Only the discovery by
// host name takes keyword arguments; the others take their arguments by
// position only.
void clientModuleFunctionsDefine(pybind11::module_& module);

}  // namespace KZPython
