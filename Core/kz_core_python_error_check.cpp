#include "Core/kz_core_python_error_check.h"

namespace py = pybind11;

namespace KZPython {

namespace {

// The value of the key whose str() is name; a null handle when there is none.
py::object itemByKeyText(const py::dict& dict, const char* name)
{
    // A snapshot of the items: str() of a key may run Python code that
    // changes the dict.
    const py::list items(dict.attr("items")());
    for (const py::handle item : items) {
        const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (py::str(pair[0]).cast<std::string>() == name) {
            return pair[1];
        }
    }
    return py::object();
}

}  // namespace

std::string inferenceErrorCheck(const py::object& obj)
{
    if (!py::isinstance<py::dict>(obj)) {
        return std::string();
    }
    const py::dict dict = py::reinterpret_borrow<py::dict>(obj);
    const py::object success = itemByKeyText(dict, "success");
    // Only a real bool False reports an error; an int 0 does not.
    if (!success || !PyBool_Check(success.ptr()) || success.ptr() == Py_True) {
        return std::string();
    }
    const py::object message = itemByKeyText(dict, "msg");
    if (message && py::isinstance<py::str>(message)) {
        return message.cast<std::string>();
    }
    return "Unspecified error";
}

}  // namespace KZPython
