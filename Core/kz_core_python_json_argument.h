#pragma once
// A JSON argument of a module function, shown as "json" in signatures. A
// value that nests lists and dicts deeper than the parser's limit, holds
// itself, or whose containers come to hold more while it converts, raises
// ValueError: the conversion walks what they hold, never a subclass's own
// iteration, and stops at the limit, before the stack could run out; a value
// JSON has no form for does not
// match, as for any argument; a Python error raised during the conversion
// (KeyboardInterrupt among them) is raised as it is.

#include <pybind11/pybind11.h>

#include <nlohmann/json.hpp>

namespace KZPython {

struct JsonArgument {
    nlohmann::json value;
};

// Converts source into value: false when it has no JSON form; ValueError as
// above (kz_core_python_param_values.cpp).
bool jsonArgumentLoad(pybind11::handle source, nlohmann::json& value);

}  // namespace KZPython

namespace pybind11 {
namespace detail {

template <>
struct type_caster<KZPython::JsonArgument> {
    PYBIND11_TYPE_CASTER(KZPython::JsonArgument, const_name("json"));

    bool load(handle source, bool /*convert*/) { return KZPython::jsonArgumentLoad(source, value.value); }
};

}  // namespace detail
}  // namespace pybind11
