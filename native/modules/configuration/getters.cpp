// Lookups over the record list of the last rebuild, the typed getters that
// convert what they find, and the reset of the process's object.
#include "configuration.hpp"

namespace nimbrel::configuration {

namespace {

// The first record of that name (and section, unless None) counts, even when its
// value is None.
py::object get_param(py::handle self, py::handle name, py::handle section,
                     py::handle default_value) {
    for (py::handle record : self.attr("config_as_list")) {
        if (!section.is_none() && !equal(record["section"], section)) continue;
        if (equal(record["name"], name)) return record["value"];
    }
    return py::reinterpret_borrow<py::object>(default_value);
}

Signature getter(const char* name, const char* returns) {
    Signature sig(name);
    sig.arg("self").arg("name").arg("section", py::none()).arg("default_value", py::none());
    sig.returns(returns);
    return sig;
}

// The typed getters read through get_param, so a subclass's lookup is theirs too.
py::object raw_value(const Args& a) {
    return a["self"].attr("get_param")(a["name"], a["section"], a["default_value"]);
}

// int(v) / float(v): texts are parsed, floats cut towards zero, Booleans give 1
// or 0; subclasses (bool, numpy scalars) become the exact type.
py::object converted(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Compared as Python texts: a value need not be encodable (the environment may
// hold undecodable bytes), and this getter never fails.
bool is_false_text(py::handle text) {
    py::object lowered = py::reinterpret_borrow<py::object>(text).attr("lower")();
    for (const char* word : {"0", "false", "f"}) {
        if (equal(lowered, py::str(word))) return true;
    }
    return false;
}

}  // namespace

void add_getters(ClassBuilder& cls, py::object singleton) {
    cls.method(getter("get_param", "Any"),
               [](const Args& a) -> py::object {
                   return get_param(a["self"], a["name"], a["section"], a["default_value"]);
               },
               "The value of the first record with this name (in this section, unless None), "
               "else ``default_value``.");
    cls.method(getter("get_param_str", "Optional[str]"),
               [](const Args& a) -> py::object {
                   py::object v = raw_value(a);
                   if (v.is_none() || PyUnicode_Check(v.ptr())) return v;
                   return py::str(v);
               },
               "The parameter as text; None stays None.");
    cls.method(getter("get_param_bool", "Optional[bool]"),
               [](const Args& a) -> py::object {
                   py::object v = raw_value(a);
                   if (v.is_none()) return v;
                   // Texts are false only when they spell "0", "false" or "f".
                   if (PyUnicode_Check(v.ptr())) return py::bool_(!is_false_text(v));
                   return py::bool_(truthy(v));
               },
               "The parameter as a Boolean; the texts 0, false and f (any case) are false.");
    cls.method(getter("get_param_int", "Optional[int]"),
               [](const Args& a) -> py::object {
                   py::object v = raw_value(a);
                   if (v.is_none() || PyLong_CheckExact(v.ptr())) return v;
                   return converted(PyNumber_Long(v.ptr()));
               },
               "The parameter as an integer; None stays None.");
    cls.method(getter("get_param_float", "Optional[float]"),
               [](const Args& a) -> py::object {
                   py::object v = raw_value(a);
                   if (v.is_none() || PyFloat_CheckExact(v.ptr())) return v;
                   return converted(PyNumber_Float(v.ptr()));
               },
               "The parameter as a floating-point number; None stays None.");
    cls.classmethod(Signature("clear_instance").arg("cls").returns("None"),
                    [singleton](const Args& a) -> py::object {
                        singleton.attr("_instances").attr("pop")(a["cls"], py::none());
                        return py::none();
                    },
                    "Forget the class's object: the next construction starts afresh.");
}

}  // namespace nimbrel::configuration
