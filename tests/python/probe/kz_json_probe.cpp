// Test module kz_json_probe: converts a MessagePack document (which, unlike
// JSON text, can carry binary values) with KZPython::json2pyobject.

#include <pybind11/pybind11.h>

#include <nlohmann/json.hpp>

#include "Core/kz_core_python_json.h"

namespace py = pybind11;

PYBIND11_MODULE(kz_json_probe, module)
{
    module.def("convert", [](const py::bytes& packed) {
        const std::string bytes = packed;
        return KZPython::json2pyobject(KZ::json::from_msgpack(bytes), KZ::json());
    });
}
