#pragma once
// What a model parameter's type takes from a document: one rule per type,
// checked before any conversion, so that the JSON library never converts a
// value silently (a fraction truncated, a boolean taken as 1) nor refuses
// one with its own bare exception.
//
//   bool                   a JSON boolean only (not 0 or 1)
//   int, uint64            a whole number within the type's range: 3 and 3.0
//                          are taken; 3.5, true and "3" are not
//   float, double          a number (not a boolean); a float within the
//                          single-precision range
//   string                 a JSON string
//   vectors, the map       an array (an object of arrays for the map) whose
//                          entries each follow the rule of their type
//   json                   any value

#include <nlohmann/json_fwd.hpp>

namespace KZ {

using json = nlohmann::json;

enum class ParameterValueFault {
    None,        // converts exactly to the type
    WrongKind,   // a JSON value of another kind
    NotWhole,    // a fraction where the type takes integers
    OutOfRange,  // a number beyond the type's range
};

// The first fault of value against the rule of T, a type of the parameter
// table (KZ_PARAM_TYPE).
template <typename T>
ParameterValueFault parameterValueFault(const json& value);

// What T takes, for messages: "a 32-bit signed integer", "an array of strings".
template <typename T>
const char* parameterValueDescription();

}  // namespace KZ
