// Errors, assertions, warnings and small interop helpers shared by all modules.
#include "nimbrel/toolkit.hpp"

namespace nimbrel {

void raise(py::handle type, const std::string& message) {
    PyErr_SetString(type.ptr(), message.c_str());
    throw py::error_already_set();
}

void raise_in_except(py::error_already_set& caught, py::handle type, const std::string& message) {
    // Build the new exception and chain the caught one as its context, as the
    // interpreter does for a `raise` inside an `except` block.
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    py::object context = caught.value();
    caught.restore();
    PyErr_Clear();
    PyException_SetContext(exc.ptr(), context.release().ptr());
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

void raise_multiple_values(const std::string& function, py::handle keyword) {
    // %S: a key of a mapping given as keywords need not be a str.
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%S'",
                 function.c_str(), keyword.ptr());
    throw py::error_already_set();
}

void merge_keywords(const std::string& function, py::dict into, py::handle more) {
    if (more.is_none()) return;
    const py::dict entries(py::reinterpret_borrow<py::object>(more));
    for (auto item : entries) {
        if (into.contains(item.first)) raise_multiple_values(function, item.first);
        into[item.first] = item.second;
    }
}

void raise_arg_type(const std::string& arg, const char* expected, py::handle value) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 arg.c_str(), expected, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

bool assertions_enabled() {
    // sys.flags.optimize is fixed for the life of the process.
    static const bool enabled =
        py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
    return enabled;
}

void check_assert(bool cond, const std::string& message) {
    if (cond || !assertions_enabled()) return;
    if (message.empty()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    raise(PyExc_AssertionError, message);
}

void warn(const std::string& message, py::handle category, int stacklevel) {
    // There is no Python frame for C++ code, so stack level 1 names the
    // caller's line; from there the warning goes out past the package's own
    // frames to the user's line, as the package's Python warnings do.
    import_attr("nimbrel.utils", "warn_outside")(message, category, "depth"_a = stacklevel);
}

py::object import(const char* module) { return py::module_::import(module); }

py::object import_attr(const char* module, const char* attr) {
    return py::module_::import(module).attr(attr);
}

bool truthy(py::handle value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string utf8(py::handle text) {
    py::object bytes = py::reinterpret_borrow<py::object>(text).attr("encode")("utf-8", "backslashreplace");
    return bytes.cast<std::string>();
}

std::string repr(py::handle value) { return utf8(py::repr(value)); }

std::string str(py::handle value) { return utf8(py::str(value)); }

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

}  // namespace nimbrel
