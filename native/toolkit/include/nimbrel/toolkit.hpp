// The binding toolkit every compiled module of nimbrel includes first.
//
// A compiled module does not wrap C++ classes: it builds ordinary Python
// functions and classes at import whose bodies are C++.  This header gives,
// once, what that needs:
//   - Signature / Args: parameters declared like a Python `def`, bound with the
//     interpreter's rules and texts, exact-type checks for annotated builtins;
//   - function objects that behave like Python functions (descriptor binding,
//     __signature__, __wrapped__-friendly attributes, pickling by reference);
//   - ClassBuilder: a class created the way a `class` statement creates one;
//   - errors, assertions that vanish under `python -O`, warnings;
//   - typed views over numpy buffers for the kernels.
//
// This header is precompiled; keep it the single include of module sources.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace nimbrel {

namespace py = pybind11;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------
// Parameters and binding
// ---------------------------------------------------------------------------

enum class Kind { Positional, VarPositional, KeywordOnly, VarKeyword };

// What a parameter's annotation asks of the value on entry.
enum class Check { None, Int, Str, Dict, List, Bytes, Float };

struct Param {
    std::string name;
    Kind kind = Kind::Positional;
    py::object default_value;  // null handle: required
    std::string annotation;    // annotation text; empty: not annotated
    Check check = Check::None;
    bool allow_none = false;   // None passes the exact-type check
};

// Marker for "no default": the parameter is required.
struct Required {};
inline constexpr Required required{};

// Checks derived from an annotation text: "int", "Optional[str]", "Dict[str, Any]" ...
Check check_from_annotation(const std::string& text, bool* optional);

class Signature {
public:
    explicit Signature(std::string name);

    // POSITIONAL_OR_KEYWORD parameters.
    Signature& arg(std::string name, std::string annotation = {});
    Signature& arg(std::string name, py::object default_value, std::string annotation = {});
    // *args / **kwargs.
    Signature& varargs(std::string name = "args");
    Signature& varkw(std::string name = "kwargs");
    // KEYWORD_ONLY parameters (a bare `*` is implied by the first one).
    Signature& kwonly(std::string name, Required, std::string annotation = {});
    Signature& kwonly(std::string name, py::object default_value, std::string annotation = {});
    // Return annotation; "dict"/"Dict[..]", "tuple"/"Tuple[..]", "list"/"List[..]"
    // also check the result's exact type (None passes).
    Signature& returns(std::string annotation);
    // Disable the result check a return annotation would imply.
    Signature& no_result_check();
    // Override the check a parameter's annotation implies.
    Signature& check(const std::string& name, Check check, bool allow_none);

    const std::string& name() const { return name_; }
    const std::vector<Param>& params() const { return params_; }
    const std::string& return_annotation() const { return returns_; }
    std::ptrdiff_t index_of(const std::string& name) const;

    // inspect.Signature of these parameters.
    py::object to_inspect() const;
    // {name: annotation text} as stored in __annotations__.
    py::dict annotations() const;
    // Raise the result-type error when the result does not match.
    void check_result(py::handle result) const;

private:
    void add(Param p);

    std::string name_;
    std::vector<Param> params_;
    std::string returns_;
    std::string result_type_name_;  // exact result type checked; empty: none
    bool has_varargs_ = false;
    bool has_varkw_ = false;
    std::size_t n_positional_ = 0;
    std::size_t n_required_positional_ = 0;
    friend class Args;
};

// The arguments of one call, bound to a Signature.
class Args {
public:
    Args(const Signature& sig, py::args args, py::kwargs kwargs);

    // The bound value (the default where not given); *args is a tuple, **kwargs a dict.
    py::object operator[](const char* name) const;
    py::object at(std::size_t index) const { return values_[index]; }
    bool is_none(const char* name) const { return (*this)[name].is_none(); }
    template <class T>
    T get(const char* name) const { return (*this)[name].template cast<T>(); }
    // Truth value as Python would take it (`if x:`).
    bool truthy(const char* name) const;
    // A `float` parameter, already converted on entry.
    double as_double(const char* name) const { return get<double>(name); }
    const Signature& signature() const { return sig_; }

private:
    const Signature& sig_;
    std::vector<py::object> values_;
};

// ---------------------------------------------------------------------------
// Functions and classes
// ---------------------------------------------------------------------------

// The C++ body of a function or method.  A body must return a Python object
// type: an item or attribute accessor returned from a lambda would outlive the
// temporary it points into, so it is refused at compile time.
class Body {
public:
    Body() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Body>>>
    Body(F&& f) : fn_(std::forward<F>(f)) {  // NOLINT: implicit by design
        using R = std::decay_t<std::invoke_result_t<F&, const Args&>>;
        static_assert(std::is_base_of_v<py::handle, R>,
                      "a body must return py::object (declare the lambda `-> py::object`)");
    }
    py::object operator()(const Args& a) const { return fn_(a); }
    explicit operator bool() const { return static_cast<bool>(fn_); }

private:
    std::function<py::object(const Args&)> fn_;
};

// Set up the toolkit's types inside an extension module.  Call first in
// PYBIND11_MODULE.
void init_module(py::module_& m);

struct FunctionInfo {
    std::string qualname;  // defaults to the signature's name
    std::string module;    // dotted module name
    const char* doc = nullptr;
};

// A new native function object (not yet bound to any name).
py::object make_function(Signature sig, Body body, const FunctionInfo& info);

// Define a module-level function; decorators are applied bottom-up, as
// decorator lines above a `def` would be.
py::object def(py::module_& m, Signature sig, Body body, const char* doc = nullptr,
               std::initializer_list<py::object> decorators = {});

// Shared slot through which a method body reaches its class once it exists
// (for super(Cls, self)).
class ClassRef {
public:
    py::object get() const;
    void set(py::object cls);

private:
    std::shared_ptr<py::object> cls_ = std::make_shared<py::object>();
};

class ClassBuilder {
public:
    ClassBuilder(py::module_& m, std::string name, py::tuple bases = py::tuple(),
                 py::dict kwds = py::dict());

    ClassBuilder& doc(const char* text);
    ClassBuilder& attr(const std::string& name, py::object value);
    ClassBuilder& annotation(const std::string& name, const std::string& text);
    // Instance methods: the first parameter (usually `self`) is declared in `sig`.
    ClassBuilder& method(Signature sig, Body body, const char* doc = nullptr,
                         std::initializer_list<py::object> decorators = {});
    ClassBuilder& classmethod(Signature sig, Body body, const char* doc = nullptr,
                              std::initializer_list<py::object> decorators = {});
    ClassBuilder& staticmethod(Signature sig, Body body, const char* doc = nullptr,
                               std::initializer_list<py::object> decorators = {});
    // A property; `setter` may be empty.  Getter body sees `self`; setter sees `self`, `value`.
    ClassBuilder& property(const std::string& name, Body getter, Body setter = {},
                           const char* doc = nullptr);

    const ClassRef& ref() const { return ref_; }
    const std::string& qualname() const { return name_; }

    // Create the class (metaclass resolution, __prepare__, __init_subclass__,
    // __set_name__ as for a class statement), bind it as a module attribute
    // and return it.
    py::object build();

private:
    py::object function(Signature sig, Body body, const char* doc,
                        std::initializer_list<py::object> decorators);

    py::module_ module_;
    std::string name_;
    std::string module_name_;
    py::tuple bases_;
    py::dict kwds_;
    std::vector<std::pair<std::string, py::object>> members_;
    std::vector<std::pair<std::string, std::string>> annotations_;
    const char* doc_ = nullptr;
    ClassRef ref_;
};

// super(cls, self)
py::object super(const ClassRef& cls, py::handle self);

// ---------------------------------------------------------------------------
// Errors, assertions, warnings
// ---------------------------------------------------------------------------

// Raise `type(message)`.
[[noreturn]] void raise(py::handle type, const std::string& message);
// Raise `type(message)` as if inside `except:` handling `caught` (sets __context__).
[[noreturn]] void raise_in_except(py::error_already_set& caught, py::handle type,
                                  const std::string& message);
// The "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" error.
[[noreturn]] void raise_arg_type(const std::string& arg, const char* expected, py::handle value);
// `assert cond, message`: checked unless the interpreter runs with -O.
void check_assert(bool cond, const std::string& message = {});
bool assertions_enabled();
// warnings.warn(message, category, stacklevel)
void warn(const std::string& message, py::handle category = PyExc_UserWarning, int stacklevel = 1);
// The package's user_warning(message).
void user_warning(const std::string& message);

// ---------------------------------------------------------------------------
// Interop
// ---------------------------------------------------------------------------

py::object import(const char* module);
py::object import_attr(const char* module, const char* attr);
// `if value:` as Python takes it.
bool truthy(py::handle value);
// `a op b` (op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE) as Python compares them.
bool compare(py::handle a, py::handle b, int op);
// repr()/str() of a value for messages (lists print as ['a', 'b']).
std::string repr(py::handle value);
std::string str(py::handle value);
// type(value).__name__ as the interpreter prints it in messages
std::string type_name(py::handle value);
// "text {}".format(args...) through Python's str.format.
template <class... A>
std::string format(const char* pattern, A&&... args) {
    return py::str(pattern).attr("format")(std::forward<A>(args)...).template cast<std::string>();
}

// Imports looked up once, at module start, and never released (they live as
// long as the interpreter; releasing them at exit would run after finalisation).
template <class T>
class Once {
public:
    template <class F>
    T& get(F&& make) {
        return storage_.call_once_and_store_result(std::forward<F>(make)).get_stored();
    }

private:
    py::gil_safe_call_once_and_store<T> storage_;
};

// ---------------------------------------------------------------------------
// Arrays
// ---------------------------------------------------------------------------

// A typed, read-only view of a 1-D or 2-D numpy array's buffer.  Strides are in
// elements, so C and Fortran order both work without copies.
template <class T>
struct MatrixView {
    const T* data = nullptr;
    std::ptrdiff_t rows = 0;
    std::ptrdiff_t cols = 1;
    std::ptrdiff_t row_stride = 1;
    std::ptrdiff_t col_stride = 1;
    const T& operator()(std::ptrdiff_t i, std::ptrdiff_t j) const {
        return data[i * row_stride + j * col_stride];
    }
};

bool is_dtype(py::handle array, const char* name);
// `n, d = X.shape`: the two dimensions of a 2-D array, or the ValueError that
// unpacking the shape of another array raises ("too many values to unpack
// (expected 2)", "need more than 1 value to unpack").
std::pair<py::ssize_t, py::ssize_t> unpack_shape2(py::handle X);
// float32 or float64 numpy array
bool is_float_array(py::handle array);

// View of an array that must be of dtype T with strides a multiple of the item
// size; anything else raises TypeError with `what` named.  The array must be kept
// alive by the caller for as long as the view is used.
template <class T>
MatrixView<T> matrix_view(const py::array& a, const char* what = "X") {
    if (!py::isinstance<py::array_t<T>>(a) || a.ndim() < 1 || a.ndim() > 2) {
        raise(PyExc_TypeError, format("{} must be a 1-D or 2-D array of {}", what,
                                      py::dtype::of<T>()));
    }
    MatrixView<T> v;
    v.data = static_cast<const T*>(a.data());
    v.rows = a.shape(0);
    v.row_stride = a.strides(0) / static_cast<std::ptrdiff_t>(sizeof(T));
    if (a.ndim() == 2) {
        v.cols = a.shape(1);
        v.col_stride = a.strides(1) / static_cast<std::ptrdiff_t>(sizeof(T));
    }
    if (a.strides(0) % static_cast<std::ptrdiff_t>(sizeof(T)) != 0 ||
        (a.ndim() == 2 && a.strides(1) % static_cast<std::ptrdiff_t>(sizeof(T)) != 0)) {
        raise(PyExc_TypeError, format("{} must be aligned", what));
    }
    return v;
}

// A new, uninitialised 1-D numpy array of n elements of T, handed back without copy.
template <class T>
py::array_t<T> new_array(std::ptrdiff_t n) {
    return py::array_t<T>(n);
}

}  // namespace nimbrel

// Module sources write `py::` as pybind11 code usually does.
namespace py = pybind11;
using namespace pybind11::literals;
