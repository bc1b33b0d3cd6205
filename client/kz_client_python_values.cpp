#include "client/kz_client_python_values.h"

#include <memory>

#include "Utilities/kz_json_helpers.h"
#include "client/kz_client.h"
#include "Core/kz_core_python_own_params.h"
#include "client/kz_client_functions.h"
#include "client/kz_server_discovery.h"

namespace py = pybind11;

namespace KZPython {

namespace {

const char* triStateWord(int value)
{
    switch (value) {
    case KZ::ModelQuery::Yes: return "Yes";
    case KZ::ModelQuery::No: return "No";
    default: return "Don`t Care";
    }
}

std::unique_ptr<KZ::ModelInfo> modelInfoCopy(const KZ::ModelInfo& self)
{
    auto copy = std::make_unique<KZ::ModelInfo>();
    copy->name = self.name;
    // A fresh document: the copy starts with a clear changed flag.
    copy->extended_params = KZ::ModelParams<KZ::ModelParamsWriteAccess>(self.extended_params.documentGet());
    copy->extended_params.set_dirty(false);
    return copy;
}

}  // namespace

std::string modelQueryRepr(const KZ::ModelQuery& query)
{
    return "ModelQuery: {'model_name': '" + query.model_name + "', 'device_type': '" + query.device_type +
           "', 'runtime_agent': '" + query.runtime_agent + "', 'model_quantized': '" +
           triStateWord(static_cast<int>(query.model_quantized)) + "', 'model_pruned': '" +
           triStateWord(static_cast<int>(query.model_pruned)) + "'}";
}

std::string modelInfoRepr(const KZ::ModelInfo& info)
{
    // Text that is not valid UTF-8 is shown replaced rather than refused, so
    // printing an entry never raises.
    const std::string parameters = KZ::JsonHelper::dumpText(info.extended_params.documentGet());
    return "ModelInfo: {'name': '" + info.name + "', 'parameters': " + parameters + "}";
}

void clientValueClassesDefine(py::module_& module)
{
    py::class_<KZ::ModelInfo>(module, "ModelInfo")
        .def(py::init<>(), "ModelInfo constructor")
        .def_readwrite("name", &KZ::ModelInfo::name)
        .def_property(
            "extended_params",
            [](KZ::ModelInfo& self) -> ModelParamsObject& { return self.extended_params; },
            [](KZ::ModelInfo& self, const OwnModelParams& given) { self.extended_params = *given.params; },
            py::return_value_policy::reference_internal)
        .def("__repr__", &modelInfoRepr)
        .def("__copy__", &modelInfoCopy)
        .def(
            "__deepcopy__", [](const KZ::ModelInfo& self, const py::dict& /*memo*/) { return modelInfoCopy(self); },
            py::arg("memo"));

    py::class_<KZ::ModelQuery> query(module, "ModelQuery");
    query
        .def(py::init([](const std::string& model_name, const std::string& device_type,
                         const std::string& runtime_agent, int model_quantized, int model_pruned) {
                 // The flags are stored as given, without a range test; the
                 // text form shows any other value as the "don't care" word.
                 auto made = std::make_unique<KZ::ModelQuery>();
                 made->model_name = model_name;
                 made->device_type = device_type;
                 made->runtime_agent = runtime_agent;
                 made->model_quantized = static_cast<KZ::ModelQuery::TriState>(model_quantized);
                 made->model_pruned = static_cast<KZ::ModelQuery::TriState>(model_pruned);
                 return made;
             }),
             "ModelQuery constructor with parameters", py::arg("model_name") = "", py::arg("device_type") = "",
             py::arg("runtime_agent") = "", py::arg("model_quantized") = 2, py::arg("model_pruned") = 2)
        .def_readwrite("model_name", &KZ::ModelQuery::model_name)
        .def_readwrite("device_type", &KZ::ModelQuery::device_type)
        .def_readwrite("runtime_agent", &KZ::ModelQuery::runtime_agent)
        .def_readwrite("model_quantized", &KZ::ModelQuery::model_quantized)
        .def_readwrite("model_pruned", &KZ::ModelQuery::model_pruned)
        .def("__repr__", &modelQueryRepr);

    py::enum_<KZ::DetectionStatus>(module, "DetectionStatus")
        .value("OK", KZ::DetectionStatus::OK)
        .value("ProtocolMismatch", KZ::DetectionStatus::ProtocolMismatch)
        .value("HostAlive", KZ::DetectionStatus::HostAlive)
        .export_values();

    py::enum_<KZ::ModelQuery::TriState>(query, "TriState")
        .value("Yes", KZ::ModelQuery::Yes)
        .value("No", KZ::ModelQuery::No)
        .value("Dont_care", KZ::ModelQuery::Dont_care)
        .export_values();
}

}  // namespace KZPython
