// Native function objects and the class builder.
//
// A native function is a small module-local pybind11 type with __call__ and
// __get__ (so it binds like a Python function when stored in a class) and an
// instance __dict__ that carries __name__, __qualname__, __module__, __doc__,
// __annotations__ and a real __signature__.  That is enough for inspect,
// functools.wraps, abc.abstractmethod, scikit-learn's get_params and pickling
// by reference to treat it as a plain function.
#include "nimbrel/toolkit.hpp"

namespace nimbrel {

namespace {

struct NativeFunction {
    Signature sig;
    Body body;
};

py::object call(NativeFunction& f, py::args args, py::kwargs kwargs) {
    Args bound(f.sig, std::move(args), std::move(kwargs));
    py::object result = f.body(bound);
    if (!result) result = py::none();
    f.sig.check_result(result);
    return result;
}

py::object bind(py::object self, py::object obj, py::object /*type*/) {
    if (obj.is_none()) return self;
    return import_attr("types", "MethodType")(self, obj);
}

// The type is registered once per extension module; modules do not share it.
py::handle& function_type() {
    static py::handle type;  // borrowed: the module's own attribute keeps it alive
    return type;
}

}  // namespace

void init_module(py::module_& m) {
    if (function_type()) return;
    py::class_<NativeFunction> cls(m, "_native_function", py::module_local(), py::dynamic_attr());
    cls.def("__call__", &call)
        .def("__get__", &bind, py::arg("obj"), py::arg("type") = py::none())
        .def("__repr__",
             [](py::object self) {
                 return "<function " + py::str(self.attr("__qualname__")).cast<std::string>() +
                        ">";
             })
        // Functions pickle by reference: the qualified name within __module__.
        .def("__reduce__", [](py::object self) { return self.attr("__qualname__"); });
    function_type() = cls;
}

namespace {

struct FunctionInfo {
    std::string qualname;  // defaults to the signature's name
    std::string module;    // dotted module name
    const char* doc = nullptr;
};

// A new native function object (not yet bound to any name).
py::object make_function(Signature sig, Body body, const FunctionInfo& info) {
    if (!function_type()) raise(PyExc_RuntimeError, "nimbrel toolkit not initialised");
    const std::string name = sig.name();
    sig.set_qualname(info.qualname.empty() ? name : info.qualname);
    py::object inspect_sig = sig.to_inspect();
    py::dict annotations = sig.annotations();
    py::object fn = py::cast(NativeFunction{std::move(sig), std::move(body)}, py::return_value_policy::move);
    fn.attr("__name__") = name;
    fn.attr("__qualname__") = info.qualname.empty() ? name : info.qualname;
    fn.attr("__module__") = info.module;
    fn.attr("__doc__") = info.doc ? py::object(py::str(info.doc)) : py::object(py::none());
    fn.attr("__annotations__") = annotations;
    fn.attr("__signature__") = inspect_sig;
    return fn;
}

py::object apply_decorators(py::object fn, std::initializer_list<py::object> decorators) {
    // The decorator written nearest the `def` applies first.
    for (auto it = std::rbegin(decorators); it != std::rend(decorators); ++it) {
        fn = (*it)(fn);
    }
    return fn;
}

}  // namespace

py::object def(py::module_& m, Signature sig, Body body, const char* doc,
               std::initializer_list<py::object> decorators) {
    const std::string name = sig.name();
    FunctionInfo info;
    info.module = py::str(m.attr("__name__")).cast<std::string>();
    info.doc = doc;
    py::object fn = apply_decorators(make_function(std::move(sig), std::move(body), info), decorators);
    m.attr(name.c_str()) = fn;
    return fn;
}

py::object ClassRef::get() const {
    if (!*cls_) raise(PyExc_RuntimeError, "class used before it was created");
    return *cls_;
}

void ClassRef::set(py::object cls) { *cls_ = std::move(cls); }

py::object super(const ClassRef& cls, py::handle self) {
    return py::module_::import("builtins").attr("super")(cls.get(), self);
}

ClassBuilder::ClassBuilder(py::module_& m, std::string name, py::tuple bases, py::dict kwds)
    : module_(m),
      name_(std::move(name)),
      module_name_(py::str(m.attr("__name__")).cast<std::string>()),
      bases_(std::move(bases)),
      kwds_(std::move(kwds)) {}

ClassBuilder& ClassBuilder::doc(const char* text) {
    doc_ = text;
    return *this;
}

ClassBuilder& ClassBuilder::decorate(py::object decorator) {
    decorators_.push_back(std::move(decorator));
    return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
    members_.emplace_back(name, std::move(value));
    return *this;
}

ClassBuilder& ClassBuilder::annotation(const std::string& name, const std::string& text) {
    annotations_.emplace_back(name, text);
    return *this;
}

py::object ClassBuilder::function(Signature sig, Body body, const char* doc,
                                  std::initializer_list<py::object> decorators) {
    FunctionInfo info;
    info.qualname = name_ + "." + sig.name();
    info.module = module_name_;
    info.doc = doc;
    return apply_decorators(make_function(std::move(sig), std::move(body), info), decorators);
}

ClassBuilder& ClassBuilder::method(Signature sig, Body body, const char* doc,
                                   std::initializer_list<py::object> decorators) {
    const std::string name = sig.name();
    members_.emplace_back(name, function(std::move(sig), std::move(body), doc, decorators));
    return *this;
}

ClassBuilder& ClassBuilder::classmethod(Signature sig, Body body, const char* doc,
                                        std::initializer_list<py::object> decorators) {
    const std::string name = sig.name();
    py::object fn = function(std::move(sig), std::move(body), doc, {});
    fn = apply_decorators(py::module_::import("builtins").attr("classmethod")(fn), decorators);
    members_.emplace_back(name, fn);
    return *this;
}

ClassBuilder& ClassBuilder::staticmethod(Signature sig, Body body, const char* doc,
                                         std::initializer_list<py::object> decorators) {
    const std::string name = sig.name();
    py::object fn = function(std::move(sig), std::move(body), doc, {});
    fn = apply_decorators(py::module_::import("builtins").attr("staticmethod")(fn), decorators);
    members_.emplace_back(name, fn);
    return *this;
}

ClassBuilder& ClassBuilder::property(const std::string& name, Body getter, Body setter,
                                     const char* doc) {
    Signature gsig(name);
    gsig.arg("self");
    py::object fget = function(std::move(gsig), std::move(getter), doc, {});
    py::object fset = py::none();
    if (setter) {
        Signature ssig(name);
        ssig.arg("self").arg("value");
        fset = function(std::move(ssig), std::move(setter), nullptr, {});
    }
    py::object prop = py::module_::import("builtins").attr("property")(
        fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
    members_.emplace_back(name, prop);
    return *this;
}

py::object ClassBuilder::build() {
    // types.new_class runs the class-statement protocol; exec_body fills the
    // namespace that the metaclass's __prepare__ returned, in declaration order.
    auto members = members_;
    auto annotations = annotations_;
    const std::string module_name = module_name_;
    const std::string qualname = name_;
    const char* doc = doc_;
    py::cpp_function exec_body([members, annotations, module_name, qualname, doc](py::object ns) {
        ns["__module__"] = module_name;
        ns["__qualname__"] = qualname;
        if (doc) ns["__doc__"] = py::str(doc);
        if (!annotations.empty()) {
            py::dict ann;
            for (const auto& a : annotations) ann[py::str(a.first)] = py::str(a.second);
            ns["__annotations__"] = ann;
        }
        for (const auto& mbr : members) ns[py::str(mbr.first)] = mbr.second;
    });
    py::object cls = import_attr("types", "new_class")(name_, bases_, kwds_, exec_body);
    ref_.set(cls);
    // The decorator written nearest the class applies first.
    for (auto it = decorators_.rbegin(); it != decorators_.rend(); ++it) cls = (*it)(cls);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace nimbrel
