#include "Core/kz_core_python_model_params.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

#include "Core/kz_core_python_param_values.h"
#include "Utilities/kz_model_parameters.h"
#include "Utilities/kz_model_parameters_table.h"

namespace py = pybind11;

namespace KZPython {

namespace {

using KZ::ModelParamsReadAccess;

// The access form of a section's parameters: one value (the top level, or
// element 0 of DEVICE, MODEL_PARAMETERS and POST_PROCESS), or one list entry
// per PRE_PROCESS element.
#define KZ_PY_PER_ELEMENT(section) KZ_PY_PER_ELEMENT_##section
#define KZ_PY_PER_ELEMENT_TOP false
#define KZ_PY_PER_ELEMENT_DEVICE false
#define KZ_PY_PER_ELEMENT_PRE_PROCESS true
#define KZ_PY_PER_ELEMENT_MODEL_PARAMETERS false
#define KZ_PY_PER_ELEMENT_POST_PROCESS false

// The names that __dir__ gives, in declaration order.
constexpr std::string_view kListedNames[] = {
    "MeasureTime",          "DeviceType",            "RuntimeAgent",         "SupportedDeviceTypes",
    "EagerBatchSize",       "FrameQueueDepth",       "InputN",               "InputH",
    "InputW",               "InputC",                "InputShape",           "InputQuantEn",
    "InputType",            "InputTensorLayout",     "InputRawDataType",     "InputColorSpace",
    "InputResizeMethod",    "InputPadMethod",        "InputCropPercentage",  "ImageBackend",
    "InputImgNormEn",       "InputImgNormCoeff",     "InputImgMean",         "InputImgStd",
    "InputQuantOffset",     "InputQuantScale",       "InputSamplingRate",    "InputWaveformSize",
    "InputNormEn",          "InputNormCoeff",        "InputNormMean",        "InputNormStd",
    "InputScaleEn",         "InputScaleCoeff",       "ModelPath",            "CalibrationFilePath",
    "UseFloat16",           "OutputPostprocessType", "InferenceResultsType", "OutputConfThreshold",
    "OutputNMSThreshold",   "OutputTopK",            "MaxDetections",        "MaxDetectionsPerClass",
    "MaxClassesPerDetection", "UseRegularNMS",       "SigmoidOnCLS",         "PythonFile",
    "OutputNumClasses",     "OutputNumLandmarks",    "OutputSoftmaxEn",      "OutputClassIDAdjustment",
    "OutputYoloAnchors",    "OutputYoloStrides",     "OutputTensorLayout",   "PoseThreshold",
};

#define KZ_PY_TABLE_NAME(name, ...) std::string_view(#name),
constexpr std::string_view kTableNames[] = {KZ_MODEL_PARAMETERS_TABLE(KZ_PY_TABLE_NAME)};
#undef KZ_PY_TABLE_NAME

constexpr size_t kTableSize = sizeof(kTableNames) / sizeof(kTableNames[0]);

constexpr size_t tableIndexOf(std::string_view name)
{
    for (size_t i = 0; i < kTableSize; ++i) {
        if (kTableNames[i] == name) {
            return i;
        }
    }
    return kTableSize;
}

// Every listed name is a parameter of the table, listed once, in table order.
constexpr bool listedNamesFollowTable()
{
    size_t next_allowed = 0;
    for (const std::string_view name : kListedNames) {
        const size_t index = tableIndexOf(name);
        if (index == kTableSize || index < next_allowed) {
            return false;
        }
        next_allowed = index + 1;
    }
    return true;
}
static_assert(listedNamesFollowTable(), "__dir__ must list parameters of the table, once each, in table order");

// One parameter as the binding sees it: key, section ("" at the top level) and
// the read accessors, which carry the default, the mandatory rule and the
// fallback chain.
template <typename T>
struct Parameter {
    const char* name;
    const char* section;
    ModelParamsReadAccess::Getter<T> get;
    ModelParamsReadAccess::ExistTest exist;
};

template <typename T>
py::object readValue(const ModelParamsObject& self, const Parameter<T>& param, size_t index)
{
    return parameterValueToPython(param.name, (self.*param.get)(index));
}

template <typename T>
py::list readPerElement(const ModelParamsObject& self, const Parameter<T>& param)
{
    const size_t count = self.sectionSizeGet(param.section);
    py::list values;
    for (size_t i = 0; i < count; ++i) {
        values.append(readValue(self, param, i));
    }
    return values;
}

// True for a mapping (a dict, its key view) or a set: iterable, but in no
// order that says which input an entry is for, as the document's list of
// elements does. A mapping in the document's place would be refused there.
bool unorderedCollection(const py::object& value)
{
    const py::module_ abc = py::module_::import("collections.abc");
    return py::isinstance(value, abc.attr("Mapping")) || py::isinstance(value, abc.attr("Set"));
}

// Writes entry i of a sequence into element i, for the elements that exist
// (one, created on demand, when the section is absent). A bare text is refused
// rather than taken as a sequence of characters, which would store its first
// character as the value; a mapping or a set rather than taken as its keys.
template <typename T>
void writePerElement(ModelParamsObject& self, const Parameter<T>& param, const py::object& value)
{
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) || unorderedCollection(value)) {
        throw py::type_error(std::string("Parameter ") + param.name +
                             " takes a sequence with one entry per PRE_PROCESS element, not a " +
                             Py_TYPE(value.ptr())->tp_name);
    }
    // A snapshot, so that conversions running Python code cannot change it.
    const auto entries = py::reinterpret_steal<py::list>(PySequence_List(value.ptr()));
    if (!entries) {
        throw py::error_already_set();  // not iterable: TypeError
    }
    const size_t count = std::min(self.sectionSizeGet(param.section), entries.size());
    for (size_t i = 0; i < count; ++i) {
        self.paramSet(param.section, param.name, parameterValueFromPython<T>(param.name, entries[i]), i);
    }
}

template <typename T, bool PerElement>
void bindParameter(ModelParamsClass& cls, const Parameter<T>& param)
{
    const std::string doc = std::string("Parameter ") + param.name;
    const std::string defined_name = std::string(param.name) + "_defined";
    const std::string defined_doc = doc + " is defined";

    cls.def(
        defined_name.c_str(),
        [param](const ModelParamsObject& self, int index) {
            // A negative index wraps to a position past any section's end.
            return (self.*param.exist)(static_cast<size_t>(index));
        },
        py::arg("index"), defined_doc.c_str());

    if constexpr (PerElement) {
        cls.def_property(
            param.name, [param](const ModelParamsObject& self) { return readPerElement(self, param); },
            [param](ModelParamsObject& self, const py::object& value) { writePerElement(self, param, value); },
            doc.c_str());
    } else {
        cls.def_property(
            param.name, [param](const ModelParamsObject& self) { return readValue(self, param, 0); },
            [param](ModelParamsObject& self, const py::object& value) {
                self.paramSet(param.section, param.name, parameterValueFromPython<T>(param.name, value), 0);
            },
            doc.c_str());
    }
}

// One property and one _defined method per row of the table, in its order.
void bindParameters(ModelParamsClass& cls)
{
#define KZ_PY_BIND_PARAMETER(name, section, type, mandatory, overridable, fallback, ...)                        \
    bindParameter<KZ_PARAM_TYPE(type), KZ_PY_PER_ELEMENT(section)>(                                           \
        cls, Parameter<KZ_PARAM_TYPE(type)>{#name, KZ_PARAM_SECTION(section), &ModelParamsReadAccess::name##_get, \
                                            &ModelParamsReadAccess::name##_exist});

    KZ_MODEL_PARAMETERS_TABLE(KZ_PY_BIND_PARAMETER)

#undef KZ_PY_BIND_PARAMETER
}

std::unique_ptr<ModelParamsObject> modelParamsCopy(const ModelParamsObject& self)
{
    return std::make_unique<ModelParamsObject>(self.documentGet());
}

}  // namespace

void modelParamsPybindDefinitionCreate(ModelParamsClass& cls)
{
    // Parsing refuses a text nested deeper than copies, the string form and
    // the JSON-valued properties can walk recursively.
    cls.def(py::init([](const std::string& json_text) { return std::make_unique<ModelParamsObject>(json_text); }),
            py::arg("json_text") = "{}", "JSON text");
    cls.def_property("dirty", &ModelParamsObject::is_dirty, &ModelParamsObject::set_dirty,
                     "flag to check if at least one of the parameters was changed");
    cls.def("__copy__", &modelParamsCopy);
    cls.def(
        "__deepcopy__", [](const ModelParamsObject& self, const py::dict& /*memo*/) { return modelParamsCopy(self); },
        py::arg("memo"));
    cls.def("__dir__", [](const ModelParamsObject& /*self*/) {
        py::list names;
        for (const std::string_view name : kListedNames) {
            names.append(py::str(name.data(), name.size()));
        }
        return names;
    });
    cls.def("__str__", [](const ModelParamsObject& self) { return py::str(self.fullJsonGet().dump()); });
    bindParameters(cls);
}

}  // namespace KZPython
