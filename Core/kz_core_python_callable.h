#pragma once
// A Python callable argument kept as the Python object itself rather than
// wrapped in a std::function, so that its holder can show it to the garbage
// collector (see kz_core_python_gc_support.h) and drop it when told to. The
// argument types only name the signature that Python sees, for example
// Callable[[object, str, object], None]; None is accepted and means "none".

#include <pybind11/pybind11.h>

namespace KZPython {

template <typename... Args>
struct PythonCallable {
    pybind11::object callable;  // empty for None

    explicit operator bool() const { return static_cast<bool>(callable); }
};

}  // namespace KZPython

namespace pybind11 {
namespace detail {

template <typename... Args>
struct type_caster<KZPython::PythonCallable<Args...>> {
    PYBIND11_TYPE_CASTER(KZPython::PythonCallable<Args...>,
                         const_name("Callable[[") + concat(make_caster<Args>::name...) + const_name("], None]"));

    bool load(handle source, bool convert)
    {
        if (source.is_none()) {
            // As for a std::function argument: None only on the converting pass.
            if (!convert) {
                return false;
            }
            value.callable = object();
            return true;
        }
        if (!PyCallable_Check(source.ptr())) {
            return false;
        }
        value.callable = reinterpret_borrow<object>(source);
        return true;
    }

    static handle cast(const KZPython::PythonCallable<Args...>& source, return_value_policy, handle)
    {
        return source.callable ? source.callable.inc_ref() : none().release();
    }
};

}  // namespace detail
}  // namespace pybind11
