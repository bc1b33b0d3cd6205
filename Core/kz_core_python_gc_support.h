#pragma once
// Lets Python's garbage collector see the Python objects that a bound C++
// object holds, so that a cycle through them (a callback that is a bound
// method of the object's owner, a context that refers back) is collected.
// The class T provides
//   int gcTraverse(visitproc visit, void* arg) const;  // Py_VISIT each object held
//   void gcClear();                                     // drop them
// and is registered with py::class_<T>(module, name, gcSupport<T>()).

#include <pybind11/pybind11.h>

namespace KZPython {

namespace gc_detail {

// The C++ object of a Python instance of T once it is constructed, else null.
template <typename T>
T* constructedObject(PyObject* self)
{
    auto* const instance = reinterpret_cast<pybind11::detail::instance*>(self);
    const pybind11::detail::value_and_holder holder =
        instance->get_value_and_holder(pybind11::detail::get_type_info(typeid(T)), false);
    if (!holder || !holder.holder_constructed()) {
        return nullptr;
    }
    return holder.template value_ptr<T>();
}

}  // namespace gc_detail

template <typename T>
pybind11::custom_type_setup gcSupport()
{
    return pybind11::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* const type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            Py_VISIT(Py_TYPE(self));
            const T* const object = gc_detail::constructedObject<T>(self);
            return object != nullptr ? object->gcTraverse(visit, arg) : 0;
        };
        type->tp_clear = [](PyObject* self) -> int {
            if (T* const object = gc_detail::constructedObject<T>(self)) {
                object->gcClear();
            }
            return 0;
        };
        type->tp_dealloc = [](PyObject* self) {
            // The destructor may release the interpreter lock and run Python
            // code; the collector must not find the dying object meanwhile.
            PyObject_GC_UnTrack(self);
            pybind11::detail::pybind11_object_dealloc(self);
        };
    });
}

}  // namespace KZPython
