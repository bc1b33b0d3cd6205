/*
 * Judges whether a JSON value suits a parameter type, without converting it. parameterValueFault
 * hands the value to the Rule specialised for the type; integer rules share integerFault, and
 * container rules recurse into their entries until the first fault. parameterValueDescription
 * supplies the wording for messages about that type. Neither keeps state, and both are
 * instantiated here for a fixed list of types.
 */
#include "Utilities/kz_model_parameter_values.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "Utilities/kz_json_helpers.h"
#include "Utilities/kz_model_parameters_table.h"

namespace KZ {

namespace {

// Tests kind first, wholeness second and range last, so a value with two faults reports the
// earlier one: for int, 10000000000.5 is NotWhole, while 10000000000 is OutOfRange.
template <typename Integer>
ParameterValueFault integerFault(const json& value)
{
    switch (value.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        break;
    case json::value_t::number_float: {
        // Documents written by programs hold whole numbers as 3.0, so
        // integral reals are integers; NaN and infinities count as beyond
        // the range, as jsonNumberFits has it.
        const double number = value.get_ref<const json::number_float_t&>();
        // NaN never equals itself, so without the isfinite test it would be reported as NotWhole.
        if (std::isfinite(number) && std::trunc(number) != number) {
            return ParameterValueFault::NotWhole;
        }
        break;
    }
    // Booleans have a type tag of their own, so true lands here instead of passing as 1.
    default:
        return ParameterValueFault::WrongKind;
    }
    return jsonNumberFits<Integer>(value) ? ParameterValueFault::None : ParameterValueFault::OutOfRange;
}

// The rule of each parameter type; vectors and the map apply their entries' rule.
template <typename T>
struct Rule;

template <>
struct Rule<bool> {
    static ParameterValueFault fault(const json& value)
    {
        return value.is_boolean() ? ParameterValueFault::None : ParameterValueFault::WrongKind;
    }
};

template <>
struct Rule<int> {
    static ParameterValueFault fault(const json& value) { return integerFault<int>(value); }
};

// Rules are matched by exact type: another unsigned type of the same width would find only the
// undefined primary template and not compile.
template <>
struct Rule<size_t> {
    static ParameterValueFault fault(const json& value) { return integerFault<size_t>(value); }
};

template <>
struct Rule<double> {
    static ParameterValueFault fault(const json& value)
    {
        return value.is_number() ? ParameterValueFault::None : ParameterValueFault::WrongKind;
    }
};

template <>
struct Rule<float> {
    static ParameterValueFault fault(const json& value)
    {
        if (!value.is_number()) {
            return ParameterValueFault::WrongKind;
        }
        // Narrowing a finite number beyond the float range has no defined result.
        if (value.is_number_float()) {
            // Integers skip this test: the largest, about 1.8e19, lies far below the float maximum
            // of about 3.4e38.
            const double number = value.get_ref<const json::number_float_t&>();
            // 1e39 is refused, while NaN and infinities pass because float can represent them.
            if (std::isfinite(number) && std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
                return ParameterValueFault::OutOfRange;
            }
        }
        return ParameterValueFault::None;
    }
};

template <>
struct Rule<std::string> {
    static ParameterValueFault fault(const json& value)
    {
        return value.is_string() ? ParameterValueFault::None : ParameterValueFault::WrongKind;
    }
};

template <>
struct Rule<json> {
    static ParameterValueFault fault(const json&) { return ParameterValueFault::None; }
};

// Nesting resolves through the element type, so [[[1, 2], [3.5]]] checked as int_vec3 goes down
// three levels and comes back as NotWhole. An empty array has no entry to fail and passes, but
// null is WrongKind.
template <typename Element>
struct Rule<std::vector<Element>> {
    static ParameterValueFault fault(const json& value)
    {
        if (!value.is_array()) {
            return ParameterValueFault::WrongKind;
        }
        for (const json& entry : value) {
            const ParameterValueFault found = Rule<Element>::fault(entry);
            if (found != ParameterValueFault::None) {
                return found;
            }
        }
        return ParameterValueFault::None;
    }
};

// Only member values are judged, since JSON keys are strings already. An empty object passes, and
// the result does not tell which member failed.
template <typename Mapped>
struct Rule<std::map<std::string, Mapped>> {
    static ParameterValueFault fault(const json& value)
    {
        if (!value.is_object()) {
            return ParameterValueFault::WrongKind;
        }
        for (const auto& member : value.items()) {
            const ParameterValueFault found = Rule<Mapped>::fault(member.value());
            if (found != ParameterValueFault::None) {
                return found;
            }
        }
        return ParameterValueFault::None;
    }
};

}  // namespace

template <typename T>
ParameterValueFault parameterValueFault(const json& value)
{
    return Rule<T>::fault(value);
}

// Returns a string literal, so the pointer stays valid for the whole program and must not be
// freed.
template <typename T>
const char* parameterValueDescription()
{
    using namespace param_type;
    if constexpr (std::is_same_v<T, bool>) {
        return "a boolean";
    } else if constexpr (std::is_same_v<T, int>) {
        return "a 32-bit signed integer";
    } else if constexpr (std::is_same_v<T, uint64>) {
        return "a 64-bit unsigned integer";
    } else if constexpr (std::is_same_v<T, float>) {
        return "a single-precision number";
    } else if constexpr (std::is_same_v<T, double>) {
        return "a number";
    } else if constexpr (std::is_same_v<T, string>) {
        return "a string";
    } else if constexpr (std::is_same_v<T, uint64_vec>) {
        return "an array of 64-bit unsigned integers";
    } else if constexpr (std::is_same_v<T, float_vec>) {
        return "an array of single-precision numbers";
    } else if constexpr (std::is_same_v<T, double_vec>) {
        return "an array of numbers";
    } else if constexpr (std::is_same_v<T, int_vec>) {
        return "an array of 32-bit signed integers";
    } else if constexpr (std::is_same_v<T, int_vec3>) {
        return "an array of arrays of arrays of 32-bit signed integers";
    } else if constexpr (std::is_same_v<T, string_vec>) {
        return "an array of strings";
    } else if constexpr (std::is_same_v<T, int_vec_map>) {
        return "an object of arrays of 32-bit signed integers";
    } else {
        // The condition depends on T, so it stops the build only for a type that matched no branch
        // above.
        static_assert(std::is_same_v<T, json>, "a parameter type without a description");
        return "a JSON value";
    }
}

// Every type of the parameter table.
#define KZ_PARAM_VALUE_INSTANTIATE(type)                                                   \
    template ParameterValueFault parameterValueFault<KZ_PARAM_TYPE(type)>(const json&); \
    template const char* parameterValueDescription<KZ_PARAM_TYPE(type)>();

// The templates are defined only in this file, so a type left out here fails to link where it is
// used, as in storedValueGet. A new type needs a matching Rule, a description and a line in this
// list.
KZ_PARAM_VALUE_INSTANTIATE(bool)
KZ_PARAM_VALUE_INSTANTIATE(int)
KZ_PARAM_VALUE_INSTANTIATE(uint64)
KZ_PARAM_VALUE_INSTANTIATE(float)
KZ_PARAM_VALUE_INSTANTIATE(double)
KZ_PARAM_VALUE_INSTANTIATE(string)
KZ_PARAM_VALUE_INSTANTIATE(json)
KZ_PARAM_VALUE_INSTANTIATE(uint64_vec)
KZ_PARAM_VALUE_INSTANTIATE(float_vec)
KZ_PARAM_VALUE_INSTANTIATE(double_vec)
KZ_PARAM_VALUE_INSTANTIATE(int_vec)
KZ_PARAM_VALUE_INSTANTIATE(int_vec3)
KZ_PARAM_VALUE_INSTANTIATE(string_vec)
KZ_PARAM_VALUE_INSTANTIATE(int_vec_map)

#undef KZ_PARAM_VALUE_INSTANTIATE

}  // namespace KZ
