#include "Core/kz_core_python_param_values.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <pybind11_json/pybind11_json.hpp>

namespace py = pybind11;

namespace KZPython {

bool pythonNestingWithin(py::handle value, size_t limit)
{
    const bool is_sequence = py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value);
    const bool is_dict = py::isinstance<py::dict>(value);
    if (!is_sequence && !is_dict) {
        return true;
    }
    if (limit == 0) {
        return false;
    }
    if (is_dict) {
        for (const auto& item : py::reinterpret_borrow<py::dict>(value)) {
            if (!pythonNestingWithin(item.second, limit - 1)) {
                return false;
            }
        }
        return true;
    }
    for (const py::handle item : value) {
        if (!pythonNestingWithin(item, limit - 1)) {
            return false;
        }
    }
    return true;
}

namespace {

bool jsonNestingWithin(const nlohmann::json& value, size_t limit)
{
    if (!value.is_structured()) {
        return true;
    }
    if (limit == 0) {
        return false;
    }
    for (const auto& item : value) {
        if (!jsonNestingWithin(item, limit - 1)) {
            return false;
        }
    }
    return true;
}

bool jsonNumbersFinite(const nlohmann::json& value)
{
    if (value.is_number_float()) {
        return std::isfinite(value.get<double>());
    }
    if (!value.is_structured()) {
        return true;
    }
    for (const auto& item : value) {
        if (!jsonNumbersFinite(item)) {
            return false;
        }
    }
    return true;
}

const std::string kNestingDetail = "nested deeper than " + std::to_string(kJsonNestingLimit) + " levels";

}  // namespace

void parameterValueRefuse(const char* name, py::handle value, const char* expected, const std::string& detail)
{
    std::string text = std::string("Parameter ") + name + ": cannot convert a value of type '" +
                       Py_TYPE(value.ptr())->tp_name + "' to " + expected;
    if (!detail.empty()) {
        // Details may quote the value; a huge value must not make a huge message.
        constexpr size_t kDetailLimit = 200;
        text += ": " + (detail.size() <= kDetailLimit ? detail : detail.substr(0, kDetailLimit) + "...");
    }
    throw std::runtime_error(text);
}

nlohmann::json parameterJsonFromPython(const char* name, py::handle value)
{
    constexpr const char* expected = parameterTypeDescription<nlohmann::json>();
    if (!pythonNestingWithin(value, kJsonNestingLimit)) {
        parameterValueRefuse(name, value, expected, kNestingDetail);
    }
    nlohmann::json converted;
    try {
        converted = pyjson::to_json(value);
    } catch (const py::error_already_set&) {
        throw;  // a Python error raised by the value itself keeps its type
    } catch (const std::exception& error) {
        parameterValueRefuse(name, value, expected, error.what());
    }
    if (!jsonNumbersFinite(converted)) {
        parameterValueRefuse(name, value, expected, "a real that is not finite");
    }
    return converted;
}

py::object parameterJsonToPython(const char* name, const nlohmann::json& value)
{
    if (!jsonNestingWithin(value, kJsonNestingLimit)) {
        throw std::runtime_error(std::string("Parameter ") + name + ": the stored value is " + kNestingDetail);
    }
    return pyjson::from_json(value);
}


bool jsonArgumentLoad(py::handle source, nlohmann::json& value)
{
    if (!pythonNestingWithin(source, kJsonNestingLimit)) {
        throw py::value_error("a JSON argument nests lists and dicts deeper than " +
                              std::to_string(kJsonNestingLimit) + " levels, or holds itself");
    }
    try {
        value = pyjson::to_json(source);
        return true;
    } catch (...) {
        return false;  // as for any other argument that does not convert
    }
}

}  // namespace KZPython
