// Module start-up and the texts and validators shared with the Python frame.
#include "nimbrel/toolkit.hpp"

namespace nimbrel {

// Walks the entries in the order they were added, so with a duplicate name the first one added
// wins; an on-use entry imports its module, and then takes the attribute if one was given, on its
// first lookup here.
const py::object& Imports::operator[](const char* name) const {
    for (const auto& e : entries_) {
        if (e.name != name) continue;
        if (!e.value) {
            // Bound only once the import has succeeded: an import that fails
            // leaves the entry to be tried again.
            py::object value = py::module_::import(e.module.c_str());
            if (!e.attr.empty()) value = value.attr(e.attr.c_str());
            e.value = std::move(value);
        }
        return e.value;
    }
    // raise always throws, so control never reaches the end of this function without a value.
    raise(PyExc_RuntimeError, std::string("module start-up did not import ") + name);
}

void Imports::add(std::string name, py::object value) {
    entries_.push_back(Entry{std::move(name), std::move(value), {}, {}});
}

void Imports::add_on_use(std::string name, std::string module, std::string attr) {
    entries_.push_back(Entry{std::move(name), py::object(), std::move(module), std::move(attr)});
}

// Puts the module into sys.modules only when no entry for its name is there yet, and registered_
// records that, so the destructor removes only an entry this object added.
ModuleStart::ModuleStart(py::module_& m) : module_(m) {
    init_module(m);
    py::object modules = py::module_::import("sys").attr("modules");
    py::object name = m.attr("__name__");
    if (!modules.contains(name)) {
        modules[name] = m;
        registered_ = true;
    }
}

// A start-up that did not finish leaves no half-built module in sys.modules for a later import to
// find; error_scope saves the pending exception and restores it when it leaves scope.
ModuleStart::~ModuleStart() {
    if (done_ || !registered_) return;
    // Runs while an exception leaves the start-up: keep that exception.
    py::error_scope keep;
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    if (modules != nullptr) {
        py::object name = py::getattr(module_, "__name__", py::none());
        if (PyDict_Check(modules) && PyDict_Contains(modules, name.ptr()) == 1) {
            PyDict_DelItem(modules, name.ptr());
        }
    }
    // Drops any error from the lookups and removal above, so only the saved exception is pending
    // once keep restores it.
    PyErr_Clear();
}

ModuleStart& ModuleStart::import(const char* module, const char* as) {
    py::object mod = py::module_::import(module);
    std::string bound;
    if (as != nullptr) {
        bound = as;
    } else {
        // `import a.b` binds `a`.
        bound = module;
        // For "a.b", find gives 1 and the name bound is "a"; with no dot, find gives npos and the
        // whole name stays.
        bound = bound.substr(0, bound.find('.'));
        mod = py::module_::import(bound.c_str());
    }
    module_.attr(bound.c_str()) = mod;
    imports_->add(bound, mod);
    return *this;
}

// Each name is bound on the module and also recorded, so Imports::operator[] can hand it back by
// that name.
ModuleStart& ModuleStart::from(const char* module, std::initializer_list<const char*> names) {
    py::object mod = py::module_::import(module);
    for (const char* name : names) {
        py::object value = mod.attr(name);
        module_.attr(name) = value;
        imports_->add(name, value);
    }
    return *this;
}

ModuleStart& ModuleStart::from_as(const char* module, const char* name, const char* as) {
    py::object value = py::module_::import(module).attr(name);
    module_.attr(as) = value;
    imports_->add(as, value);
    return *this;
}

ModuleStart& ModuleStart::keep(const char* key, py::object value) {
    imports_->add(key, std::move(value));
    return *this;
}

// A null attr becomes an empty string, which makes Imports::operator[] return the module itself.
ModuleStart& ModuleStart::on_use(const char* key, const char* module, const char* attr) {
    imports_->add_on_use(key, module, attr != nullptr ? attr : "");
    return *this;
}

namespace {

// The frame's shared checks, loaded on first use (not at any module's start-up).
py::object checks(const char* name) {
    return import_attr("nimbrel._checks", name);
}

}  // namespace

// show_str picks str rather than repr for the shown values.
std::string one_of_message(const std::string& name, py::handle options, py::handle found,
                           bool show_str) {
    py::object show = py::module_::import("builtins").attr(show_str ? "str" : "repr");
    return checks("one_of_message")(name, options, found, "show"_a = show).cast<std::string>();
}

py::object check_random_state(py::handle random_state, py::kwargs options) {
    return checks("check_random_state")(random_state, **options);
}

py::object check_sample_weight(py::handle w, py::handle X, py::kwargs options) {
    return checks("check_sample_weight")(w, X, **options);
}

void check_finite(py::handle values, const char* name) {
    checks("check_finite")(values, name);
}

}  // namespace nimbrel
