#pragma once
// Conversion of Python values into model-parameter values, one rule per
// parameter type. Included only by binding sources (it pulls in pybind11).
//
// A value that does not convert raises RuntimeError naming the parameter and
// the expected type, before anything is written. Numbers follow the rule the
// document's readers apply (Utilities/kz_model_parameter_values.h): a boolean
// is no number and a boolean parameter takes only a boolean; an integer
// parameter takes integers and integral reals (3, 3.0, numpy integers) but no
// fraction, whatever type holds it (a numpy float32 or a Decimal, which the
// binding library would truncate); reals must be finite (and fit single
// precision where the parameter is single precision). JSON values must be
// acyclic and of bounded nesting: a NaN or an infinity would be stored but
// serialised as null, which no reader of the document accepts, and the JSON
// conversions recurse once per nesting level.

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "Utilities/kz_model_parameters_table.h"

#include "Utilities/kz_json_helpers.h"

namespace KZPython {

// Deepest nesting of lists and objects that a JSON-valued parameter takes or
// gives: the limit every parsed document keeps, far beyond any real device or
// compiler option set.
constexpr size_t kJsonNestingLimit = KZ::JsonHelper::max_nesting_depth;

// Raises RuntimeError "Parameter <name>: cannot convert a value of type
// '<Python type>' to <expected>[: detail]".
[[noreturn]] void parameterValueRefuse(const char* name, pybind11::handle value, const char* expected,
                                       const std::string& detail = std::string());

// The Python value as JSON, refused when it nests (or refers to itself) deeper
// than kJsonNestingLimit, holds a type JSON has no form for, or holds a
// non-finite real.
nlohmann::json parameterJsonFromPython(const char* name, pybind11::handle value);

// The JSON value as a Python object; a value nested deeper than
// kJsonNestingLimit raises RuntimeError instead of exhausting the stack.
pybind11::object parameterJsonToPython(const char* name, const nlohmann::json& value);

// What a parameter of type T takes, for error texts.
template <typename T>
constexpr const char* parameterTypeDescription()
{
    using namespace KZ::param_type;
    if constexpr (std::is_same_v<T, bool>) {
        return "a boolean";
    } else if constexpr (std::is_same_v<T, int>) {
        return "a 32-bit signed integer";
    } else if constexpr (std::is_same_v<T, uint64>) {
        return "a 64-bit unsigned integer";
    } else if constexpr (std::is_same_v<T, float>) {
        return "a finite single-precision real";
    } else if constexpr (std::is_same_v<T, double>) {
        return "a finite real";
    } else if constexpr (std::is_same_v<T, string>) {
        return "a text";
    } else if constexpr (std::is_same_v<T, uint64_vec>) {
        return "a sequence of 64-bit unsigned integers";
    } else if constexpr (std::is_same_v<T, float_vec>) {
        return "a sequence of finite single-precision reals";
    } else if constexpr (std::is_same_v<T, double_vec>) {
        return "a sequence of finite reals";
    } else if constexpr (std::is_same_v<T, int_vec>) {
        return "a sequence of 32-bit signed integers";
    } else if constexpr (std::is_same_v<T, int_vec3>) {
        return "a sequence of sequences of sequences of 32-bit signed integers";
    } else if constexpr (std::is_same_v<T, string_vec>) {
        return "a sequence of texts";
    } else if constexpr (std::is_same_v<T, int_vec_map>) {
        return "a dict of texts to sequences of 32-bit signed integers";
    } else {
        static_assert(std::is_same_v<T, json>, "a parameter type without a description");
        return "a JSON value";
    }
}

// The Python value as a number, or a vector or map of numbers, of the
// parameter type T (int, uint64, float, double, uint64_vec, float_vec,
// double_vec, int_vec, int_vec3, int_vec_map), by the rule above.
template <typename T>
T parameterNumberFromPython(const char* name, pybind11::handle value);

// The Python value as a boolean: True, False or a numpy boolean only.
bool parameterBooleanFromPython(const char* name, pybind11::handle value);

namespace detail {

// The binding library's own conversion (sequences: not a text or bytes; maps:
// a dict), refused with the parameter's name.
template <typename T>
T castOrRefuse(const char* name, pybind11::handle value, const char* expected)
{
    try {
        return value.cast<T>();
    } catch (const pybind11::cast_error&) {
        parameterValueRefuse(name, value, expected);
    }
}

}  // namespace detail

// The Python value converted to the parameter's type T.
template <typename T>
T parameterValueFromPython(const char* name, pybind11::handle value)
{
    using namespace KZ::param_type;
    if constexpr (std::is_same_v<T, json>) {
        return parameterJsonFromPython(name, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return parameterBooleanFromPython(name, value);
    } else if constexpr (std::is_same_v<T, string> || std::is_same_v<T, string_vec>) {
        return detail::castOrRefuse<T>(name, value, parameterTypeDescription<T>());
    } else {
        return parameterNumberFromPython<T>(name, value);
    }
}

// The parameter's value of type T as a new Python object.
template <typename T>
pybind11::object parameterValueToPython(const char* name, const T& value)
{
    if constexpr (std::is_same_v<T, KZ::param_type::json>) {
        return parameterJsonToPython(name, value);
    } else {
        return pybind11::cast(value);
    }
}

}  // namespace KZPython
