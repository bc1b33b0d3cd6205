#pragma once
// An argument that must be this module's own ModelParams object. pybind11
// lets a module-local class accept instances of another module's local class
// of the same C++ type; each of the core and client modules refuses the
// other's objects (a TypeError, like any argument of the wrong type), so each
// module works only with its own class.

#include <pybind11/pybind11.h>

#include "Core/kz_core_python_model_params.h"

namespace KZPython {

struct OwnModelParams {
    // The argument's document; valid while the call runs.
    const ModelParamsObject* params = nullptr;
};

}  // namespace KZPython

namespace pybind11 {
namespace detail {

template <>
struct type_caster<KZPython::OwnModelParams> {
    // Signatures name the module's own class, as for an argument of that class.
    PYBIND11_TYPE_CASTER(KZPython::OwnModelParams, const_name<KZPython::ModelParamsObject>());

    bool load(handle source, bool /*convert*/)
    {
        // isinstance looks the class up among this module's own types only.
        if (!isinstance<KZPython::ModelParamsObject>(source)) {
            return false;
        }
        value.params = &source.cast<const KZPython::ModelParamsObject&>();
        return true;
    }

    static handle cast(const KZPython::OwnModelParams&, return_value_policy, handle) = delete;
};

}  // namespace detail
}  // namespace pybind11
