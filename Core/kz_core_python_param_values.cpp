#include "Core/kz_core_python_param_values.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11_json/pybind11_json.hpp>

namespace py = pybind11;

namespace KZPython {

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

// A dict's (key, value) pairs as a tuple: Python code that a conversion runs
// (a key's str(), a number's __float__) can reach a list of them through the
// garbage collector and empty it under the walk, but no tuple can change.
py::tuple dictPairsSnapshot(py::handle dict)
{
    const auto pairs = py::reinterpret_steal<py::object>(PyDict_Items(dict.ptr()));
    if (!pairs) {
        throw py::error_already_set();
    }
    const auto frozen = py::reinterpret_steal<py::tuple>(PyList_AsTuple(pairs.ptr()));
    if (!frozen) {
        throw py::error_already_set();
    }
    return frozen;
}

// Raised when a container of the value lies deeper than the conversion's
// limit: a value nested too deep, one that holds itself, or one whose
// containers come to hold more while it converts.
struct NestingTooDeep {};

// A Python integer as the document's parser stores the same digits: a signed
// or unsigned 64-bit integer when one holds it, else (with beyond_as_real)
// the nearest real; one beyond that is refused, as the parser refuses its
// text. Reads the digits only: no method of an integer subclass runs.
nlohmann::json integerAsJson(py::handle value, bool beyond_as_real)
{
    int overflow = 0;
    const long long as_signed = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow == 0) {
        if (as_signed == -1 && PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        return static_cast<nlohmann::json::number_integer_t>(as_signed);
    }
    if (overflow > 0) {
        const unsigned long long as_unsigned = PyLong_AsUnsignedLongLong(value.ptr());
        if (!(as_unsigned == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr)) {
            return static_cast<nlohmann::json::number_unsigned_t>(as_unsigned);
        }
        PyErr_Clear();
    }
    // The messages leave the digits out: Python refuses to write an integer
    // of more than a few thousand digits as text.
    if (!beyond_as_real) {
        throw std::runtime_error("an integer lies beyond 64 bits");
    }
    const double real = PyLong_AsDouble(value.ptr());
    if (real == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw std::runtime_error("an integer lies beyond the range of reals");
    }
    return real;
}

// The Python value as JSON: None, booleans, integers (as above), reals,
// texts, bytes (as base64 text), lists and tuples, and dicts (keys as their
// text); any other type is refused. The walk takes what each container holds
// when it is reached (a copy of a list's items and a dict's pairs), never
// through a subclass's own iteration or item lookup, and ends at
// levels_left, which bounds its recursion: a key's str() may change what a
// container holds, so the depth is checked as the walk goes, never before.
nlohmann::json jsonOfPython(py::handle value, size_t levels_left, bool beyond_as_real)
{
    if (value.is_none()) {
        return nullptr;
    }
    if (PyBool_Check(value.ptr())) {
        return value.cast<bool>();
    }
    if (PyLong_Check(value.ptr())) {
        return integerAsJson(value, beyond_as_real);
    }
    const bool is_list = PyList_Check(value.ptr()) != 0;
    const bool is_tuple = PyTuple_Check(value.ptr()) != 0;
    const bool is_dict = PyDict_Check(value.ptr()) != 0;
    if ((is_list || is_tuple || is_dict) && levels_left == 0) {
        throw NestingTooDeep{};
    }
    if (is_list || is_tuple) {
        const auto items = is_list ? py::reinterpret_steal<py::tuple>(PyList_AsTuple(value.ptr()))
                                   : py::reinterpret_borrow<py::tuple>(value);
        if (!items) {
            throw py::error_already_set();
        }
        nlohmann::json array = nlohmann::json::array();
        for (const py::handle item : items) {
            array.push_back(jsonOfPython(item, levels_left - 1, beyond_as_real));
        }
        return array;
    }
    if (is_dict) {
        const py::tuple pairs = dictPairsSnapshot(value);
        nlohmann::json object = nlohmann::json::object();
        for (const py::handle pair : pairs) {
            nlohmann::json converted = jsonOfPython(PyTuple_GET_ITEM(pair.ptr(), 1), levels_left - 1, beyond_as_real);
            object[py::str(PyTuple_GET_ITEM(pair.ptr(), 0)).cast<std::string>()] = std::move(converted);
        }
        return object;
    }
    // Reals, texts and bytes as the binding library converts them.
    return pyjson::to_json(value);
}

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
    nlohmann::json converted;
    try {
        converted = jsonOfPython(value, kJsonNestingLimit, true);
    } catch (const py::error_already_set&) {
        throw;  // a Python error raised by the value itself keeps its type
    } catch (const NestingTooDeep&) {
        parameterValueRefuse(name, value, expected, kNestingDetail);
    } catch (const std::exception& error) {
        parameterValueRefuse(name, value, expected, error.what());
    }
    if (!jsonNumbersFinite(converted)) {
        parameterValueRefuse(name, value, expected, "a real that is not finite");
    }
    return converted;
}

namespace {

// A parameter's value being converted: refusals name the parameter and the
// whole value, and the entry that failed.
struct NumberTarget {
    const char* name;
    py::handle value;
    const char* expected;

    [[noreturn]] void refuse(py::handle entry, const char* why) const
    {
        parameterValueRefuse(name, value, expected, std::string(py::repr(entry)) + " " + why);
    }
};

bool isBoolean(py::handle value)
{
    // numpy's boolean is no subclass of bool, and its __index__ gives 0 or 1.
    return PyBool_Check(value.ptr()) || std::strcmp(Py_TYPE(value.ptr())->tp_name, "numpy.bool_") == 0;
}

// The entry as a double through __float__ (or __index__), as Python's
// float() takes it; anything else is refused.
double realOf(const NumberTarget& target, py::handle entry)
{
    if (isBoolean(entry)) {
        target.refuse(entry, "is a boolean, not a number");
    }
    const double number = PyFloat_AsDouble(entry.ptr());
    if (number == -1.0 && PyErr_Occurred() != nullptr) {
        // TypeError is the answer for what has no real value, OverflowError
        // for an integer past the range of reals; any other error (Ctrl-C met
        // in a __float__, an error of the value's own) keeps its type, as for
        // a JSON value.
        const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
        if (!overflow && PyErr_ExceptionMatches(PyExc_TypeError) == 0) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        target.refuse(entry, overflow ? "lies beyond the range of reals" : "is not a number");
    }
    return number;
}

template <typename Integer>
Integer integerOf(const NumberTarget& target, py::handle entry)
{
    if (isBoolean(entry)) {
        target.refuse(entry, "is a boolean, not a number");
    }
    if (PyIndex_Check(entry.ptr()) != 0) {
        // An integer of any type (int, numpy integers): exact, then range-checked.
        const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(entry.ptr()));
        if (!index) {
            throw py::error_already_set();
        }
        py::detail::make_caster<Integer> caster;
        if (!caster.load(index, false)) {
            target.refuse(entry, "is out of the range of the type");
        }
        return py::detail::cast_op<Integer>(caster);
    }
    // A real (float, numpy floating types, Decimal, Fraction): whole ones only,
    // never truncated.
    const double number = realOf(target, entry);
    if (!std::isfinite(number) || std::trunc(number) != number) {
        target.refuse(entry, "is not a whole number");
    }
    using limits = std::numeric_limits<Integer>;
    // The bounds are powers of two, exact as doubles.
    if (number < static_cast<double>(limits::min()) || number >= static_cast<double>(limits::max()) + 1.0) {
        target.refuse(entry, "is out of the range of the type");
    }
    return static_cast<Integer>(number);
}

template <typename T>
struct NumberFromPython;

template <>
struct NumberFromPython<int> {
    static int from(const NumberTarget& target, py::handle entry) { return integerOf<int>(target, entry); }
};

template <>
struct NumberFromPython<size_t> {
    static size_t from(const NumberTarget& target, py::handle entry) { return integerOf<size_t>(target, entry); }
};

template <>
struct NumberFromPython<double> {
    static double from(const NumberTarget& target, py::handle entry)
    {
        const double number = realOf(target, entry);
        if (!std::isfinite(number)) {
            target.refuse(entry, "is not a finite number");
        }
        return number;
    }
};

template <>
struct NumberFromPython<float> {
    // Narrowed from double only when it fits: an out-of-range narrowing has no
    // defined result.
    static float from(const NumberTarget& target, py::handle entry)
    {
        const double number = realOf(target, entry);
        if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
            target.refuse(entry, "is not finite, or beyond the single-precision range");
        }
        return static_cast<float>(number);
    }
};

// Sequences as the binding library takes them (any sequence but a text or
// bytes), walked over a snapshot so that conversions running Python code
// cannot change what is being walked.
template <typename Element>
struct NumberFromPython<std::vector<Element>> {
    static std::vector<Element> from(const NumberTarget& target, py::handle entry)
    {
        if (PySequence_Check(entry.ptr()) == 0 || PyUnicode_Check(entry.ptr()) || PyBytes_Check(entry.ptr())) {
            target.refuse(entry, "is not a sequence");
        }
        // A tuple: no Python code run by a conversion can empty it under the walk.
        const auto entries = py::reinterpret_steal<py::tuple>(PySequence_Tuple(entry.ptr()));
        if (!entries) {
            throw py::error_already_set();
        }
        std::vector<Element> converted;
        converted.reserve(entries.size());
        for (const py::handle item : entries) {
            converted.push_back(NumberFromPython<Element>::from(target, item));
        }
        return converted;
    }
};

template <typename Mapped>
struct NumberFromPython<std::map<std::string, Mapped>> {
    static std::map<std::string, Mapped> from(const NumberTarget& target, py::handle entry)
    {
        if (!PyDict_Check(entry.ptr())) {
            target.refuse(entry, "is not a dict");
        }
        const py::tuple items = dictPairsSnapshot(entry);
        std::map<std::string, Mapped> converted;
        for (const py::handle item : items) {
            const py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
            py::detail::make_caster<std::string> key_caster;
            if (!key_caster.load(key, true)) {
                target.refuse(key, "is not a text key");
            }
            converted[py::detail::cast_op<std::string>(key_caster)] =
                NumberFromPython<Mapped>::from(target, PyTuple_GET_ITEM(item.ptr(), 1));
        }
        return converted;
    }
};

}  // namespace

template <typename T>
T parameterNumberFromPython(const char* name, py::handle value)
{
    return NumberFromPython<T>::from(NumberTarget{name, value, parameterTypeDescription<T>()}, value);
}

#define KZ_PY_NUMBER_INSTANTIATE(type) \
    template KZ_PARAM_TYPE(type) parameterNumberFromPython<KZ_PARAM_TYPE(type)>(const char*, py::handle);
KZ_PY_NUMBER_INSTANTIATE(int)
KZ_PY_NUMBER_INSTANTIATE(uint64)
KZ_PY_NUMBER_INSTANTIATE(float)
KZ_PY_NUMBER_INSTANTIATE(double)
KZ_PY_NUMBER_INSTANTIATE(uint64_vec)
KZ_PY_NUMBER_INSTANTIATE(float_vec)
KZ_PY_NUMBER_INSTANTIATE(double_vec)
KZ_PY_NUMBER_INSTANTIATE(int_vec)
KZ_PY_NUMBER_INSTANTIATE(int_vec3)
KZ_PY_NUMBER_INSTANTIATE(int_vec_map)
#undef KZ_PY_NUMBER_INSTANTIATE

bool parameterBooleanFromPython(const char* name, py::handle value)
{
    // The document's booleans are booleans only; a number or None is not
    // taken for one.
    if (!isBoolean(value)) {
        parameterValueRefuse(name, value, parameterTypeDescription<bool>());
    }
    return value.cast<bool>();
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
    const auto too_deep = [] {
        return py::value_error("a JSON argument nests lists and dicts deeper than " +
                               std::to_string(kJsonNestingLimit) + " levels, or holds itself");
    };
    try {
        value = jsonOfPython(source, kJsonNestingLimit, false);
        return true;
    } catch (const py::error_already_set&) {
        // A Python error raised on the way (Ctrl-C met during a long
        // conversion, a key whose str() raises) keeps its type, as for a
        // parameter's value, rather than passing for a value of no JSON form.
        throw;
    } catch (const NestingTooDeep&) {
        throw too_deep();
    } catch (...) {
        return false;  // as for any other argument that does not convert
    }
}

}  // namespace KZPython
